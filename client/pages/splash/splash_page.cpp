#include "pages/splash/splash_page.h"

#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "utils/design_tokens.h"

namespace mirel {

SplashArt::SplashArt(QWidget* parent)
    : QWidget(parent),
      background_(QStringLiteral(":/images/bg_splash.webp")),
      logo_(QStringLiteral(":/images/logo_splash.webp")) {
  setObjectName(QStringLiteral("splashArt"));
}

QRect SplashArt::logoRect() const {
  if (logo_.isNull() || logo_.width() == 0) return {};
  const int w = tokens::kSplashLogoWidth;
  const int h = qRound(static_cast<double>(logo_.height()) * w / logo_.width());
  // Centred in the area above the bottom margin.
  const int areaHeight = height() - tokens::kSplashLogoBottomMargin;
  return {(width() - w) / 2, (areaHeight - h) / 2, w, h};
}

void SplashArt::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(tokens::kWhite));
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!background_.isNull()) {
    // Cover the area, anchored at the top centre: scale to the larger ratio, crop the rest.
    const double scale = std::max(static_cast<double>(width()) / background_.width(),
                                  static_cast<double>(height()) / background_.height());
    const QSizeF drawn(background_.width() * scale, background_.height() * scale);
    const QRectF target((width() - drawn.width()) / 2.0, 0.0, drawn.width(), drawn.height());
    p.drawPixmap(target, background_, QRectF(background_.rect()));
  }
  const QRect logo = logoRect();
  if (!logo.isEmpty()) p.drawPixmap(logo, logo_);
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
