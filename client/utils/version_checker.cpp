/*
 * Draws a small rounded box holding the running program's version and, beside it, a text that
 * starts an update check when tapped. The constructor builds both labels in one row and leaves the
 * size to the layout, while paintEvent supplies the white background and border behind them. The
 * result of a check is not handled here: the tap only calls VersionCheckerUtil.
 */
#include "utils/version_checker.h"

#include "pages/widgets/tap_detector.h"
#include "pages/widgets/widget_style.h"
#include "services/device_service.h"
#include "utils/version_checker_util.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace mirel {
namespace {

constexpr int kRadius = 8;
constexpr int kGap = 8;
constexpr int kPaddingH = 12;
constexpr int kPaddingV = 6;

QLabel* label(const QString& text, int weight, QRgb colour) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(style::font(16, weight));
  l->setStyleSheet(QStringLiteral("color: %1;").arg(style::css(colour)));
  return l;
}

}  // namespace

VersionChecker::VersionChecker(const QString& labelText, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("versionChecker"));
  // The corners outside the rounded path are never painted, so without this they could show as a
  // filled rectangle.
  setAttribute(Qt::WA_TranslucentBackground);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kPaddingH, kPaddingV, kPaddingH, kPaddingV);
  row->setSpacing(kGap);
  // A package version of 1.4.2 is shown as V1.4.2.
  _version = label(QStringLiteral("V") + DeviceService::to().packageVersion(), style::kWeightMedium, style::kTextDark);
  row->addWidget(_version);
  _check = new TapDetector([] { VersionCheckerUtil::checkUpdate(false); }, 0,
                           label(labelText, style::kWeightRegular, style::kAccent));
  row->addWidget(_check);
  // Ties the widget to the layout's size hint, so a longer label text widens the box instead of
  // being clipped.
  row->setSizeConstraint(QLayout::SetFixedSize);
}

void VersionChecker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The 1-wide border sits inside the box.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
  p.fillPath(path, QColor::fromRgba(style::kWhite));
  p.setPen(QPen(QColor::fromRgba(style::kBorderLightGrey), 1));
  p.drawPath(path);
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_version_checker.cpp"
