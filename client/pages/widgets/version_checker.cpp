/*
 * Lays out a version text and a clickable label in one row, on a rounded box the widget paints
 * itself. The version is read from DeviceService once, in the constructor, so a label already
 * built keeps its text. A press travels from the TapDetector straight to VersionCheckerUtil and
 * touches no member of the widget.
 */
#include "pages/widgets/version_checker.h"

#include "pages/widgets/tap_detector.h"
#include "utils/style.h"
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

}  // namespace

VersionChecker::VersionChecker(const QString& labelText, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("versionChecker"));
  setAttribute(Qt::WA_TranslucentBackground);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kPaddingH, kPaddingV, kPaddingH, kPaddingV);
  row->setSpacing(kGap);
  _version = style::textLabel(QStringLiteral("V") + DeviceService::to().packageVersion(),
                              {style::type::kLead.withWeight(style::kWeightMedium), style::kTextDark});
  row->addWidget(_version);
  _check = new TapDetector([] { VersionCheckerUtil::checkUpdate(false); }, 0,
                           style::textLabel(labelText, {style::type::kLead, style::kAccent}));
  row->addWidget(_check);
  // The layout holds the widget at its size hint, so the box follows the length of its texts and
  // resizing from outside has no effect.
  row->setSizeConstraint(QLayout::SetFixedSize);
}

void VersionChecker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The 1-wide border sits inside the box.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
  // Filled before the border is stroked, otherwise the white would cover the border's inner half.
  p.fillPath(path, QColor::fromRgba(style::kWhite));
  p.setPen(QPen(QColor::fromRgba(style::kBorderLightGrey), 1));
  p.drawPath(path);
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_version_checker.cpp"
