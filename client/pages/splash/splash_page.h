#pragma once
// The splash page: a slot for the caption bar at the top (white until the bar is put in),
// below it the splash picture covering the rest with the logo in its middle. No text and
// no control of its own.
#include <QImage>
#include <QWidget>

class QVBoxLayout;

namespace mirel {

class SplashArt : public QWidget {
  Q_OBJECT
 public:
  explicit SplashArt(QWidget* parent = nullptr);
  // Where the logo is drawn (empty when its picture is missing).
  [[nodiscard]] QRect logoRect() const;
  // The logo's size in pixels on a screen of device pixel ratio `dpr` (empty when its picture
  // is missing): what the first frame decodes, and so what to decode ahead.
  [[nodiscard]] static QSize logoPixels(qreal dpr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Decoded at the size they are drawn at, when first drawn at that size.
  QSize logoSize_;  // the logo file's pixels, for its proportions
  QImage background_;
  QImage logo_;
};

class SplashPage : public QWidget {
  Q_OBJECT
 public:
  explicit SplashPage(QWidget* parent = nullptr);

  // Puts the caption bar into the top slot (the page owns it from then on).
  void setCaptionBar(QWidget* bar);
  [[nodiscard]] QWidget* captionSlot() const { return caption_; }
  [[nodiscard]] SplashArt* art() const { return art_; }

 signals:
  // Emitted once, on the event-loop turn after the page was first painted.
  void firstFrameDrawn();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* layout_;
  QWidget* caption_;
  SplashArt* art_;
  bool painted_ = false;
};

}  // namespace mirel
