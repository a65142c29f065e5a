#pragma once
// The right-hand panel of the main page: the status ball at the top; at the bottom a card
// with the chosen line and the accelerate button, and under it the machine's public address
// and region. It keeps no state of its own: it renders the main controller's chosen line,
// lines, address and region and the acceleration service's state, and turns a click on the
// button into the two server checks followed by toggleConnection.
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "models/line_info.h"
#include "pages/widgets/elided_label.h"
#include "services/connect_state.h"

namespace mirel {

class ConnectStatusBall;
class MainController;
class TapDetector;

// Text with a line height of its own (the label's font size times a factor), centred; a
// line wider than the widget is cut with "…".
class SpacedText : public QWidget {
  Q_OBJECT
 public:
  SpacedText(QFont font, QRgb color, double lineHeight, QWidget* parent = nullptr);
  void setText(const QString& text);
  [[nodiscard]] QString text() const { return _text; }
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _text;
  QRgb _color;
  double _lineHeight;
};

// The button's face: accent blue while disconnected, the three-stop gradient otherwise.
class AccelerateFace : public QWidget {
  Q_OBJECT
 public:
  explicit AccelerateFace(QWidget* parent = nullptr);
  void setState(ConnectState state);
  [[nodiscard]] QString label() const;
  [[nodiscard]] bool isGradient() const { return _state != ConnectState::disconnected; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ConnectState _state = ConnectState::disconnected;
};

class ConnectStateWidget : public QWidget {
  Q_OBJECT
 public:
  explicit ConnectStateWidget(QWidget* parent = nullptr);

  [[nodiscard]] ConnectStatusBall* statusBall() const { return _ball; }
  [[nodiscard]] QLabel* titleLabel() const { return _title; }
  [[nodiscard]] QLabel* subtitleLabel() const { return _subtitle; }
  [[nodiscard]] QLabel* typeValue() const { return _type; }
  [[nodiscard]] QLabel* expiryValue() const { return _expiry; }
  [[nodiscard]] TapDetector* accelerateButton() const { return _button; }
  [[nodiscard]] AccelerateFace* accelerateFace() const { return _face; }
  [[nodiscard]] SpacedText* addressText() const { return _address; }
  [[nodiscard]] QWidget* lineCard() const { return _card; }

  // The address line for a region and an address, as the panel shows it.
  [[nodiscard]] static QString addressLine(const QString& region, const QString& address);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Where the card's shadow is drawn, around the card.
  [[nodiscard]] QRect _cardShadowArea() const;
  void _renderLine();
  void _renderAddress();
  void _renderState(ConnectState state);
  void _onAccelerate();

  QPointer<MainController> _main;
  ConnectStatusBall* _ball;
  QWidget* _card;
  ElidedLabel* _title;
  ElidedLabel* _subtitle;
  QLabel* _type;
  QLabel* _expiry;
  AccelerateFace* _face;
  TapDetector* _button;
  SpacedText* _address;
  QImage _background;  // decoded at the panel's size
  QRect _paintedShadow;  // the shadow's area at the card's last place
};

}  // namespace mirel
