/*
 * Paints the splash and reports its first paint. SplashPage stacks the caption slot above
 * SplashArt, which decodes its pictures in device pixels and keeps them for later paints of the
 * same size. logoRect and logoPixels take the logo's size from one helper, so a logo decoded ahead
 * matches what paintEvent asks for.
 */
#include "pages/splash/splash_page.h"

#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "pages/widgets/scaled_picture.h"
#include "utils/design_tokens.h"

namespace mirel {
namespace {

const QString kLogo = QStringLiteral("logo_splash.webp");

// The logo's logical size: the design's width, the file's proportions.
QSize logoLogicalSize(QSize file) {
  // Stops a missing picture before the division by its width; callers read the empty size as no
  // logo.
  if (file.isEmpty()) return {};
  const int w = tokens::kSplashLogoWidth;
  return {w, qRound(static_cast<double>(file.height()) * w / file.width())};
}

QSize pixelsOf(QSize logical, qreal dpr) {
  // Rounds up so that a fractional ratio never comes out a pixel short: 101 at 1.25 is 126.25 and
  // becomes 127.
  return {int(std::ceil(logical.width() * dpr)), int(std::ceil(logical.height() * dpr))};
}

}  // namespace

SplashArt::SplashArt(QWidget* parent) : QWidget(parent), logoSize_(pictureSize(kLogo)) {
  setObjectName(QStringLiteral("splashArt"));
}

QSize SplashArt::logoPixels(qreal dpr) {
  const QSize logical = logoLogicalSize(pictureSize(kLogo));
  return logical.isEmpty() ? QSize() : pixelsOf(logical, dpr);
}

QRect SplashArt::logoRect() const {
  const QSize logical = logoLogicalSize(logoSize_);
  if (logical.isEmpty()) return {};
  const int w = logical.width();
  const int h = logical.height();
  // Centred in the area above the bottom margin.
  const int areaHeight = height() - tokens::kSplashLogoBottomMargin;
  return {(width() - w) / 2, (areaHeight - h) / 2, w, h};
}

void SplashArt::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(tokens::kWhite));
  const qreal dpr = devicePixelRatioF();
  // Cover the area, anchored at the top centre.
  const QSize pixels(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr)));
  // The ratio counts as well as the pixels: 1000 logical at ratio 1 and 500 at ratio 2 need
  // equally many pixels but draw at different sizes.
  if (background_.size() != pixels || background_.devicePixelRatio() != dpr)
    background_ = decodeCoverTopCentre(QStringLiteral("bg_splash.webp"), size(), dpr);
  if (!background_.isNull()) p.drawImage(QPointF(0, 0), background_);
  const QRect logo = logoRect();
  if (logo.isEmpty()) return;
  const QSize logoPixels = pixelsOf(logo.size(), dpr);
  if (logo_.size() != logoPixels) {
    logo_ = decodePicture(kLogo, logoPixels);
    // Drawing at a point takes the logical size from this ratio; without it the logo would appear
    // dpr times too large.
    logo_.setDevicePixelRatio(dpr);
  }
  if (!logo_.isNull()) p.drawImage(QPointF(logo.topLeft()), logo_);
}

SplashPage::SplashPage(QWidget* parent)
    : QWidget(parent), layout_(new QVBoxLayout(this)), caption_(new QWidget(this)), art_(new SplashArt(this)) {
  setObjectName(QStringLiteral("splashPage"));
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  caption_->setObjectName(QStringLiteral("captionSlot"));
  caption_->setFixedHeight(tokens::kCaptionBarHeight);
  layout_->addWidget(caption_);
  layout_->addWidget(art_, 1);
}

// Swaps the bar in at the slot's place in the layout, so it stays above the art. The widget it
// replaces, placeholder or earlier bar, is deleted later.
void SplashPage::setCaptionBar(QWidget* bar) {
  layout_->replaceWidget(caption_, bar);
  caption_->deleteLater();
  caption_ = bar;
  bar->setParent(this);
  bar->show();
}

void SplashPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(tokens::kWhite));
  if (!painted_) {
    painted_ = true;
    // "Drawn" means the frame is done: tell on the next turn, not from inside the paint.
    QTimer::singleShot(0, this, &SplashPage::firstFrameDrawn);
  }
}

}  // namespace mirel
