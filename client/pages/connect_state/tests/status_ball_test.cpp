// The status ball against the real acceleration service, which talks to the stand-in service
// over TLS and to a scripted tunnel component: what it shows in each state, how its
// animations run, and that nothing ticks or paints while it cannot be seen.
#include "utils/animation.h"
#include "pages/connect_state/connect_status_ball.h"
#include "pages/connect_state/lottie_player.h"

#include "binding/service_locator.h"
#include "services/accelerate_service.h"
#include "test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirel {
namespace {

using testing::settle;
using testing::waitUntil;
using Layer = ConnectStatusBall::Layer;

// Saves build/debug/screens/<name>.png for review.
void saveScreen(QWidget& widget, const char* name) {
  // Neither result is checked, so a failed write does not fail the test. grab() paints the widget
  // off screen, which also raises the ball's paint count.
  QDir().mkpath(QStringLiteral(MIREL_SCREENS_DIR));
  widget.grab().save(QStringLiteral(MIREL_SCREENS_DIR "/") + QLatin1String(name) + QStringLiteral(".png"));
}

// The tunnel component as a script: "startProxy" answers `startReply`.
struct ScriptedTunnel {
  // Read when "startProxy" comes in, not when the channel is made, so a test can still change it
  // after SetUp.
  std::string startReply = "OK";
  int stops = 0;
  ChannelCall call() {
    // The lambda holds a pointer to this object, so the script must stay in place for as long as
    // the service can call the channel. The reply is given before the call returns.
    return [this](const std::string& method, plugin_host::Value, std::function<void(plugin_host::MethodReply)> onReply) {
      if (method == "startProxy") {
        // A refused start also travels as a successful method reply: only the text in it differs
        // from "OK".
        onReply(plugin_host::MethodReply::success(plugin_host::Value(startReply)));
      } else if (method == "stopProxy") {
        ++stops;
        onReply(plugin_host::MethodReply::success(plugin_host::Value(std::string("OK"))));
      } else {
        onReply(plugin_host::MethodReply::success(plugin_host::Value(true)));
      }
    };
  }
};

LinePtr usableLine() {
  LineInfo line;
  line.ip = QStringLiteral("127.0.0.1");
  line.port = 1081;
  line.account = QStringLiteral("u1");
  line.password = QStringLiteral("p1");
  line.feature = QStringLiteral("feat-ok");
  line.type = 5;
  // One day ahead in milliseconds (24 * 3600 * 1000), worked out on each call, so the end time
  // lies in the future whenever the test runs.
  line.endTime = QDateTime::currentMSecsSinceEpoch() + 86'400'000;
  return std::make_shared<const LineInfo>(line);
}

// Puts a real service on the scripted tunnel into the locator, then lets each test build a ball
// that finds it there. Tests drive the service and read the ball; they do not set the ball's state
// themselves.
class StatusBall : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The tests destroy their only window; by default Qt could take that as the moment to quit the
    // application, and later tests still need its event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    auto made = std::make_unique<AccelerateService>(AccelerateService::Channels{tunnel.call()});
    // Must happen before a ball is built: its constructor looks the service up once, and without
    // one it would stay on the disconnected look. Ownership moves out of `made`; `service` only
    // borrows.
    service = &ServiceLocator::put<AccelerateService>(std::move(made));
  }
  void TearDown() override {
    // The ball goes with its window first, so the base class's teardown runs with no widget still
    // listening to the service.
    window.reset();
    ServiceTest::TearDown();
  }

  // A shown window (`host`, a plain widget by default) holding a fresh ball.
  ConnectStatusBall* showBall(std::unique_ptr<QWidget> host = std::make_unique<QWidget>()) {
    window = std::move(host);
    // Leaves the ball at full size: it needs 360 x 402, and min(1, 530 / 360, 500 / 402) is 1. The
    // pixel positions used in the tests below rely on that scale.
    window->resize(530, 500);
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(0, 0, 0, 0);
    // Owned by the window, so the returned pointer is good until `window` is reset or replaced by
    // another call.
    auto* ball = new ConnectStatusBall(window.get());
    column->addWidget(ball);
    window->show();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return ball;
  }

  // Records what the ball shows each time the service's state changes.
  struct Seen {
    QString text;
    Layer layer;
    bool operator==(const Seen&) const = default;
  };
  void record(ConnectStatusBall* ball) {
    // Connected after the ball's own connection from its constructor. Qt calls slots in the order
    // they were connected, so the ball has already taken the new state when its look is read here.
    // The ball as context object ends the connection when it is destroyed.
    QObject::connect(service, &AccelerateService::connectStateChanged, ball, [this, ball] {
      seen.push_back({ball->look().text, ball->look().layer});
    });
  }

  ScriptedTunnel tunnel;
  AccelerateService* service = nullptr;
  std::unique_ptr<QWidget> window;
  std::vector<Seen> seen;
};

TEST_F(StatusBall, FullCycleShowsEachStateWithItsPicture) {
  ConnectStatusBall* ball = showBall();
  EXPECT_EQ(ball->look().text, QStringLiteral("未连接"));
  EXPECT_EQ(ball->look().layer, Layer::stillPicture);
  saveScreen(*window, "status_ball_disconnected");
  record(ball);

  service->toggleConnection(usableLine());
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::connected; }, 8000));
  // The state change only asks for a repaint; the first frame is rendered when the paint event is
  // handled, a little later.
  ASSERT_TRUE(waitUntil([&] { return ball->connectedAnimation().renderCount() > 0; }));
  saveScreen(*window, "status_ball_connected");
  service->toggleConnection();
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::disconnected; }, 5000));

  const std::vector<Seen> expected = {
      {QStringLiteral("正在连接..."), Layer::connectingAnimation},
      {QStringLiteral("已连接"), Layer::connectedAnimation},
      {QStringLiteral("断开中..."), Layer::connectingAnimation},
      {QStringLiteral("未连接"), Layer::stillPicture},
  };
  // Compares the whole sequence, so a skipped, repeated or reordered state fails as well as a
  // wrong text or layer.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(ball->look().color, 0xFF86909Cu);
  // Back at rest: neither animation runs.
  EXPECT_FALSE(ball->connectingDriver().isTicking());
  EXPECT_FALSE(ball->connectedDriver().isTicking());
  // Entering `disconnected` resets both drivers, so the next connection starts its animation from
  // the first frame.
  EXPECT_EQ(ball->connectingDriver().value(), 0.0);
  EXPECT_EQ(ball->connectedDriver().value(), 0.0);
}

TEST_F(StatusBall, FailedAttemptShowsConnectingThenClosingThenDisconnected) {
  // Set before the toggle, since the script reads it when the service asks for the start.
  tunnel.startReply = "start failed";
  ConnectStatusBall* ball = showBall();
  record(ball);
  service->toggleConnection(usableLine());
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::failed; }, 8000));
  EXPECT_EQ(ball->look().color, 0xFFF53F3Fu);
  ASSERT_TRUE(waitUntil([&] { return ball->connectingAnimation().renderCount() > 0; }));
  saveScreen(*window, "status_ball_failed");
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::disconnected; }, 5000));
  const std::vector<Seen> expected = {
      {QStringLiteral("正在连接..."), Layer::connectingAnimation},
      {QStringLiteral("断开中..."), Layer::connectingAnimation},
      {QStringLiteral("未连接"), Layer::stillPicture},
  };
  // `failed` and `closing` share one look, and a row is recorded per signal, so passing through
  // both would show the closing text twice. One row means the red look was entered once.
  EXPECT_EQ(seen, expected);
}

TEST_F(StatusBall, ConnectingAndClosingScreens) {
  // Slow answers keep the service in `connecting` long enough to look at it.
  service_->fault(QStringLiteral("/local/check-ip"), {{"kind", "slow"}, {"delayMs", 1500}, {"times", 1}});
  ConnectStatusBall* ball = showBall();
  service->toggleConnection(usableLine());
  // Checked with no wait in between: the service has to enter `connecting` inside the toggle call.
  ASSERT_EQ(service->connectState(), ConnectState::connecting);
  EXPECT_EQ(ball->look().color, 0xFF2065FCu);
  // The connecting animation runs: its value moves and frames are rendered.
  ASSERT_TRUE(waitUntil([&] { return ball->connectingDriver().value() > 0.1; }, 3000));
  // More than one render shows that frames advance; a still first frame would give exactly one.
  EXPECT_GT(ball->connectingAnimation().renderCount(), 1);
  EXPECT_FALSE(ball->connectedDriver().isTicking());
  saveScreen(*window, "status_ball_connecting");
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::connected; }, 8000));
  service->toggleConnection();
  // Also entered inside the call. The screen is saved before events run again, and the connecting
  // animation has just been reset, so the picture shows it at its start.
  ASSERT_EQ(service->connectState(), ConnectState::closing);
  saveScreen(*window, "status_ball_closing");
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::disconnected; }, 5000));
}

TEST_F(StatusBall, DurationCountsWhileConnectedAndIsZeroAfter) {
  ConnectStatusBall* ball = showBall();
  EXPECT_EQ(ball->durationText(), QStringLiteral("00:00:00"));
  service->toggleConnection(usableLine());
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::connected; }, 8000));
  // Counts up once a second (a busy machine may skip a tick's text, never go back).
  ASSERT_TRUE(waitUntil([&] { return ball->durationText() == QStringLiteral("00:00:01"); }, 4000))
      << ball->durationText().toStdString();
  // Comparing as text works because the fields have a fixed width: "00:00:02" sorts before
  // "00:00:10". At least 2 rather than exactly 2, as a tick may be missed.
  ASSERT_TRUE(waitUntil([&] { return ball->durationText() >= QStringLiteral("00:00:02"); }, 4000))
      << ball->durationText().toStdString();
  service->toggleConnection();
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::disconnected; }, 5000));
  EXPECT_EQ(ball->durationText(), QStringLiteral("00:00:00"));
}

TEST_F(StatusBall, TimeOnScreenFollowsTheCountWhileTheAnimationRuns) {
  ConnectStatusBall* ball = showBall();
  service->toggleConnection(usableLine());
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::connected; }, 8000));
  // While the driver ticks, a new duration does not ask for a repaint of its own but goes out with
  // the next frame. The loop below covers that path.
  ASSERT_TRUE(waitUntil([&] { return ball->connectedDriver().isTicking(); }));
  // The time sits inside the white disc, which the animation leaves alone.
  const QRect timeArea(ball->width() / 2 - 70, 42 + 180 - 10, 140, 40);
  for (int second = 0; second < 2; ++second) {
    const QString before = ball->durationText();
    // grab() runs the ball's paintEvent, so the picture holds the text for the duration at this
    // moment.
    const QImage shown = ball->grab(timeArea).toImage();
    ASSERT_TRUE(waitUntil([&] { return ball->durationText() != before; }, 2500));
    settle(250);  // a few frames of the animation
    EXPECT_NE(ball->grab(timeArea).toImage(), shown) << "still showing " << before.toStdString();
  }
}

// The panel is rebuilt each time the user comes back to its tab: a fresh ball, made while the
// service is already connecting or connected, plays that state's animation.
TEST_F(StatusBall, BallSetUpWhileRunningPlaysItsStatesAnimation) {
  struct Case {
    const char* name;
    ConnectState state;
    Layer layer;
  };
  const Case cases[] = {{"connecting", ConnectState::connecting, Layer::connectingAnimation},
                        {"connected", ConnectState::connected, Layer::connectedAnimation}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    showBall();
    // Slow answers keep the service in `connecting` long enough to look at it.
    if (c.state == ConnectState::connecting)
      service_->fault(QStringLiteral("/local/check-ip"), {{"kind", "slow"}, {"delayMs", 1500}, {"times", 1}});
    service->toggleConnection(usableLine());
    ASSERT_TRUE(waitUntil([&] { return service->connectState() == c.state; }, 8000));
    auto* late = new ConnectStatusBall(window.get());
    window->layout()->addWidget(late);
    late->show();
    ASSERT_EQ(late->look().layer, c.layer);
    const Animation& driver = c.layer == Layer::connectedAnimation ? late->connectedDriver() : late->connectingDriver();
    const LottiePlayer& player = c.layer == Layer::connectedAnimation ? late->connectedAnimation() : late->connectingAnimation();
    EXPECT_TRUE(driver.isRepeating());
    // Frames advance: the driver's value moves and the player renders further frames.
    ASSERT_TRUE(waitUntil([&] { return driver.value() > 0.05 && player.renderedFrame() > 0; }, 2000))
        << "value " << driver.value() << ", frame " << player.renderedFrame();
    const int frame = player.renderedFrame();
    ASSERT_TRUE(waitUntil([&] { return player.renderedFrame() != frame; }, 2000));
    ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::connected; }, 8000));
    service->toggleConnection();
    ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::disconnected; }, 5000));
    EXPECT_FALSE(driver.isTicking());
  }
}

TEST_F(StatusBall, NothingTicksOrPaintsWhileMinimisedOrHidden) {
  ConnectStatusBall* ball = showBall();
  service->toggleConnection(usableLine());
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::connected; }, 8000));
  ASSERT_TRUE(waitUntil([&] { return ball->connectedDriver().isTicking(); }));

  // One way of taking the ball out of sight and its reverse. The cases run in turn on the same
  // window, so `show` has to undo `hide` completely.
  struct Case {
    const char* name;
    std::function<void()> hide;
    std::function<void()> show;
  };
  const Case cases[] = {
      {"minimised", [&] { window->showMinimized(); }, [&] { window->showNormal(); }},
      {"ball hidden", [&] { ball->hide(); }, [&] { ball->show(); }},
      {"window hidden", [&] { window->hide(); }, [&] { window->show(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.hide();
    settle(50);
    EXPECT_FALSE(ball->isOnScreen());
    EXPECT_FALSE(ball->connectedDriver().isTicking());
    EXPECT_FALSE(ball->connectingDriver().isTicking());
    // Counted only after the settling above, so paints already queued when the ball went out of
    // sight are not held against it.
    const int paints = ball->paintCount();
    const int renders = ball->connectedAnimation().renderCount();
    const QString before = ball->durationText();
    // Long enough for the service's 1-second tick to change the duration.
    ASSERT_TRUE(waitUntil([&] { return ball->durationText() != before; }, 2500));
    // Gives a repaint wrongly asked for by the new duration time to arrive before the counts are
    // compared.
    settle(100);
    EXPECT_EQ(ball->paintCount(), paints);
    EXPECT_EQ(ball->connectedAnimation().renderCount(), renders);

    c.show();
    // Waited for rather than checked at once, because the window system may report the restored
    // state later.
    ASSERT_TRUE(waitUntil([&] { return ball->isOnScreen() && ball->connectedDriver().isTicking(); }));
    // Shown again: it catches up at once and goes on animating.
    ASSERT_TRUE(waitUntil([&] { return ball->connectedAnimation().renderCount() > renders + 2; }, 2000));
  }
}

// A parent with a picture of its own: a colour that depends on its height, so a stale copy of
// it shows; it counts its paints.
class PaintedParent : public QWidget {
 public:
  int paints = 0;
  // The limit of 600 lies between the heights 500 and 700 used by the test, so the two sizes give
  // different colours.
  [[nodiscard]] QColor colour() const { return height() > 600 ? QColor(40, 160, 90) : QColor(200, 60, 150); }

 protected:
  void paintEvent(QPaintEvent*) override {
    ++paints;
    QPainter(this).fillRect(rect(), colour());
  }
};

TEST_F(StatusBall, DrawsItsParentsPictureUnderItAndAnimatesWithoutRepaintingTheParent) {
  // The window owns it once showBall has taken it; this pointer is kept to read the count and the
  // colour, and holds until TearDown.
  auto* parent = new PaintedParent;
  ConnectStatusBall* ball = showBall(std::unique_ptr<QWidget>(parent));
  service->toggleConnection(usableLine());
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::connected; }, 8000));
  ASSERT_TRUE(waitUntil([&] { return ball->connectedAnimation().renderCount() > 2; }));

  // Frames repaint the ball alone: its parent is not painted again for them.
  settle(100);
  const int parentPaints = parent->paints;
  const int renders = ball->connectedAnimation().renderCount();
  ASSERT_TRUE(waitUntil([&] { return ball->connectedAnimation().renderCount() > renders + 5; }, 3000));
  // Holds for two reasons: the ball is marked opaque, so Qt does not paint the parent beneath it,
  // and it keeps its copy of the parent's picture. Taking that copy again for each frame would
  // call the parent's paintEvent and raise the count.
  EXPECT_EQ(parent->paints, parentPaints);

  // Where the animation draws nothing (the square's corner, beside the square) the parent's
  // colour shows, before and after the parent changes size.
  for (int height : {500, 700}) {
    SCOPED_TRACE(height);
    // The window is already 530 x 500, so the first pass checks the copy taken earlier. Going to
    // 700 sends a resize, which must make the ball take a new one.
    parent->resize(530, height);
    settle(150);
    const QImage shot = parent->grab().toImage();
    const QPoint origin = ball->mapTo(parent, QPoint(0, 0));
    // (530 - 360) / 2 puts the square 85 from the ball's left edge. The positions are used
    // directly as image pixels, which fits a device pixel ratio of 1.
    const int squareLeft = origin.x() + (ball->width() - 360) / 2;
    // The square starts 42 below the ball's top, so 45 is 3 inside it. This point comes from the
    // composed square, while `beside` comes from the strip around it, which is drawn separately.
    const QPoint corner(squareLeft + 3, origin.y() + 45);
    const QPoint beside(origin.x() + 5, origin.y() + 200);
    EXPECT_EQ(shot.pixelColor(corner).rgb(), parent->colour().rgb());
    EXPECT_EQ(shot.pixelColor(beside).rgb(), parent->colour().rgb());
    // The ball itself is drawn: its middle is not the parent's colour.
    EXPECT_NE(shot.pixelColor(squareLeft + 180, origin.y() + 42 + 180 - 100).rgb(), parent->colour().rgb());
  }
}

// Length of one cycle as the file declares it: (out point - in point) / frame rate.
std::chrono::milliseconds declaredCycle(const QString& resource) {
  QFile file(resource);
  // Negative, so the caller's check for a length above zero fails instead of comparing against a
  // made-up cycle.
  if (!file.open(QIODevice::ReadOnly)) return std::chrono::milliseconds(-1);
  const auto json = nlohmann::json::parse(file.readAll().toStdString());
  const double seconds = (json.at("op").get<double>() - json.at("ip").get<double>()) / json.at("fr").get<double>();
  // Rounded to whole milliseconds as the player does, so the two can be compared exactly: 90
  // frames at 60 per second give 1500.
  return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

TEST_F(StatusBall, CycleLengthComesFromEachFile) {
  ConnectStatusBall* ball = showBall();
  const struct {
    const LottiePlayer& player;
    const Animation& driver;
    QString file;
  } cases[] = {
      {ball->connectingAnimation(), ball->connectingDriver(), QStringLiteral(":/assets/lottie/connecting.json")},
      {ball->connectedAnimation(), ball->connectedDriver(), QStringLiteral(":/assets/lottie/connected.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    ASSERT_TRUE(c.player.isLoaded());
    const auto declared = declaredCycle(c.file);
    ASSERT_GT(declared.count(), 0);
    EXPECT_EQ(c.player.duration(), declared);
    ASSERT_TRUE(c.driver.cycle().has_value());
    EXPECT_EQ(*c.driver.cycle(), declared);
  }
  EXPECT_NE(ball->connectingDriver().cycle(), ball->connectedDriver().cycle());
}

TEST(LottiePlayerFrames, RenderedAtThePaintedSizeTimesTheDevicePixelRatio) {
  const struct {
    double dpr;
    QSizeF target;
    QSize pixels;
  } cases[] = {
      {1.0, {360, 360}, {360, 360}},
      {1.5, {360, 360}, {540, 540}},
      {2.0, {360, 360}, {720, 720}},
      {2.0, {180, 180}, {360, 360}},
  };
  // One player serves all the cases at the same value, so after the first case only the changed
  // pixel size can cause a new render.
  LottiePlayer player(QStringLiteral(":/assets/lottie/connected.json"));
  ASSERT_TRUE(player.isLoaded());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpr);
    QImage device((QSizeF(400, 400) * c.dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    device.setDevicePixelRatio(c.dpr);
    device.fill(Qt::white);
    QPainter painter(&device);
    player.paint(painter, QRectF(QPointF(0, 0), c.target), 0.5);
    painter.end();
    EXPECT_EQ(player.renderedPixelSize(), c.pixels);
    // Something was drawn: the frame is not blank white.
    bool drawn = false;
    // Looking at every seventh pixel in both directions is enough to find a drawn area and keeps
    // the larger images quick.
    for (int y = 0; y < device.height() && !drawn; y += 7)
      for (int x = 0; x < device.width() && !drawn; x += 7) drawn = device.pixel(x, y) != qRgb(255, 255, 255);
    EXPECT_TRUE(drawn);
  }
}

TEST(LottiePlayerFrames, SameFrameIsNotRenderedTwice) {
  LottiePlayer player(QStringLiteral(":/assets/lottie/connecting.json"));
  ASSERT_TRUE(player.isLoaded());
  QImage device(360, 360, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&device);
  const double value = 0.25;
  player.paint(painter, QRectF(0, 0, 360, 360), value);
  // Adds 0.1 of a frame. A quarter of a whole number ends in .0, .25, .5 or .75, so the sum stays
  // below the next frame: with 90 frames, 22.5 becomes 22.6 and both give frame 22.
  player.paint(painter, QRectF(0, 0, 360, 360), value + 0.1 / player.frameCount());  // same frame
  EXPECT_EQ(player.renderCount(), 1);
  player.paint(painter, QRectF(0, 0, 360, 360), 0.75);
  EXPECT_EQ(player.renderCount(), 2);
  EXPECT_EQ(player.renderedFrame(), player.frameForValue(0.75));
}

TEST(LottiePlayerFrames, MissingOrBrokenFileLoadsNothingAndPaintsNothing) {
  // Stands for the two early ways out of loading: a file that cannot be opened, and contents that
  // are not an animation.
  for (const char* path : {":/assets/lottie/none.json", ":/images/logo_app_bar.webp"}) {
    SCOPED_TRACE(path);
    LottiePlayer player(QString::fromLatin1(path));
    EXPECT_FALSE(player.isLoaded());
    EXPECT_EQ(player.duration().count(), 0);
    QImage device(100, 100, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&device);
    player.paint(painter, QRectF(0, 0, 100, 100), 0.5);
    EXPECT_EQ(player.renderCount(), 0);
  }
}

}  // namespace
}  // namespace mirel

namespace mirel {
namespace {

using std::chrono::milliseconds;

TEST(AnimationCycle, RepeatsAcrossCyclesAndResetStopsAtZero) {
  Animation driver;
  driver.setCycle(milliseconds(200), milliseconds(10));
  driver.repeat();
  ASSERT_TRUE(driver.isTicking());
  // Wraps around: the value comes back below where it was.
  double highest = 0;
  bool wrapped = false;
  testing::waitUntil([&] {
    if (driver.value() + 0.3 < highest) wrapped = true;
    highest = std::max(highest, driver.value());
    return wrapped;
  }, 2000);
  EXPECT_TRUE(wrapped);
  driver.reset();
  EXPECT_FALSE(driver.isTicking());
  EXPECT_EQ(driver.value(), 0.0);
  testing::settle(60);
  EXPECT_EQ(driver.value(), 0.0);
}

TEST(AnimationCycle, TimeStandsStillWhileMuted) {
  Animation driver;
  driver.setCycle(milliseconds(100'000), milliseconds(10));
  driver.repeat();
  testing::settle(100);
  driver.setMuted(true);
  EXPECT_FALSE(driver.isTicking());
  const double held = driver.value();
  testing::settle(300);
  EXPECT_EQ(driver.value(), held);
  driver.setMuted(false);
  testing::settle(50);
  // Continues from where it stood, not from where the clock would have been.
  EXPECT_GT(driver.value(), held);
  EXPECT_LT(driver.value(), held + 0.003);
}

TEST(AnimationCycle, RepeatAskedBeforeTheCycleIsKnownStartsWhenItIs) {
  Animation driver;
  driver.repeat();
  EXPECT_TRUE(driver.isRepeating());
  EXPECT_FALSE(driver.isTicking());
  driver.setCycle(milliseconds(500), milliseconds(10));
  EXPECT_TRUE(driver.isTicking());
  EXPECT_TRUE(testing::waitUntil([&] { return driver.value() > 0; }, 1000));
}

}  // namespace
}  // namespace mirel
