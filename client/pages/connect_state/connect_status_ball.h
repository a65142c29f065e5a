#pragma once
// The large status display at the top of the connection panel: for the acceleration
// service's state a still picture or one of two Lottie animations, the state's word in the
// state's colour, and under it how long the connection has lasted (HH:MM:SS). It has no
// click behaviour; everything it shows comes from the acceleration service.
//
// The ball is opaque: it paints its parent's picture under itself from a copy it takes when
// its size, place or state changes or its parent is resized, so a frame of the animation
// repaints this widget alone. A parent whose picture changes in any other way is not followed.
//
// The animations tick only while the ball can be seen: hidden, in a hidden page, or in a
// minimised window the ball runs no timer and paints nothing, and catches up when shown.
#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "pages/connect_state/lottie_player.h"
#include "services/connect_state.h"
#include "utils/style.h"

namespace mirel {

class Animation;
struct PictureRequest;

class ConnectStatusBall : public QWidget {
  Q_OBJECT
 public:
  enum class Layer { stillPicture, connectingAnimation, connectedAnimation };

  // What the ball shows for a state.
  struct Look {
    QString text;
    QRgb color;
    Layer layer;
  };
  [[nodiscard]] static Look lookOf(ConnectState state,
                                   const style::ConnectionStateColours& colours = style::kConnectionStates);
  // The still picture as a ball of full size decodes it for its first frame on a screen of
  // pixel ratio `dpr`: decoded ahead on the picture worker, it is ready by then.
  [[nodiscard]] static PictureRequest stillPictureAhead(qreal dpr);

  explicit ConnectStatusBall(QWidget* parent = nullptr,
                             const style::ConnectionStateColours& colours = style::kConnectionStates);
  ~ConnectStatusBall() override;

  [[nodiscard]] ConnectState state() const { return _state; }
  [[nodiscard]] Look look() const { return lookOf(_state, _colours); }
  [[nodiscard]] QString durationText() const;

  // The two animations and players (read by tests and the measurements).
  [[nodiscard]] const Animation& connectingDriver() const { return *_connectingController; }
  [[nodiscard]] const Animation& connectedDriver() const { return *_connectedController; }
  [[nodiscard]] const LottiePlayer& connectingAnimation() const { return _connecting; }
  [[nodiscard]] const LottiePlayer& connectedAnimation() const { return _connected; }
  // Paint events handled so far.
  [[nodiscard]] int paintCount() const { return _paintCount; }
  // True while the ball is shown in a window that is not minimised.
  [[nodiscard]] bool isOnScreen() const;

  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _onStateChanged(ConnectState state);
  void _onDurationChanged(qint64 seconds);
  // Starts the animation of `state` (from its first frame) and stops what belongs to no state.
  void _driveAnimations(ConnectState state);
  // Lets each driver tick only while its animation is the shown layer and the ball is on
  // screen.
  void _updateMuting();
  void _watchWindow();
  void _repaintSquare();
  [[nodiscard]] double _scale() const;
  [[nodiscard]] QRectF _square() const;
  void _paintStill(QPainter& painter, const QRectF& area);
  // What the parent paints under the ball, at the ball's size.
  void _renderBackdrop(qreal dpr);
  void _paintText(QPainter& painter, const QRectF& square, double scale, const Look& shown);

  style::ConnectionStateColours _colours;
  ConnectState _state = ConnectState::disconnected;
  qint64 _seconds = 0;
  Animation* _connectingController;
  Animation* _connectedController;
  LottiePlayer _connecting;
  LottiePlayer _connected;
  QImage _still;  // decoded at the size it is shown at
  // The state's word and the duration, rasterised for what `_textKey` holds.
  struct TextKey {
    QString text;
    QRgb color = 0;
    QString duration;
    double scale = 0;
  };
  QImage _text;
  QImage _backdrop;
  bool _backdropStale = true;
  QImage _composite;  // the square as drawn on the window
  TextKey _textKey;
  double _textTop = 0;  // from the square's top, in logical units
  QPointer<QWidget> _window;
  QPointer<QWidget> _parent;
  bool _dirtyWhileHidden = false;
  int _paintCount = 0;
};

}  // namespace mirel
