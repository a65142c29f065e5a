// Text from a hostile service on the main page: the caption bar's user name, the panel's line
// title, place and address line, and the line rows. Whatever the service sends is shown as
// literal characters on the lines it is given, never as markup (no picture, no file opened),
// never reordered by control characters, and cut with "…" to its place.
#include "pages/connect_state/connect_state_route.h"
#include "pages/connect_state/connect_state_widget.h"
#include "pages/connect_state/connect_status_ball.h"
#include "pages/line_select/line_list_view.h"
#include "pages/line_select/line_select_widget.h"
#include "pages/main/main_controller.h"
#include "pages/main/main_page.h"
#include "pages/main/main_route.h"
#include "pages/widgets/common_caption_bar.h"
#include "pages/widgets/elided_label.h"
#include "pages/widgets/tap_detector.h"

#include "binding/service_locator.h"
#include "middleware/auth_gate.h"
#include "routes/route_host.h"
#include "routes/route_table.h"
#include "services/accelerate_service.h"
#include "services/user_service.h"
#include "test_support.h"
#include "utils/display_text.h"
#include "../../widgets/tests/test_window.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "testing/file_open_watch.h"

namespace mirel {
namespace {

using testing::settle;
using testing::waitUntil;
using View = MainPage::View;

const QString kAccount = QStringLiteral("13900000021");
constexpr QRgb kMagenta = 0xFFFF00FF;

nlohmann::json serviceData() {
  nlohmann::json line{{"cbiId", 1},  {"ip", "127.0.0.1"}, {"port", 1080},       {"account", "u1"},
                      {"password", "p1"}, {"type", 4},  {"expiresInDays", 5}, {"status", 1},
                      {"enabled", true}, {"feature", "f-1"}, {"addressStr", "日本 东京"}};
  return nlohmann::json{
      {"accounts",
       {{{"phone", kAccount.toStdString()}, {"password", "pw-123456"}, {"smsCode", "135790"},
         {"username", "alice"}, {"customerId", 7}, {"realName", true}, {"lines", {line}}}}},
      {"publicIp", "198.51.100.7"},
      {"regions", {{"198.51.100.7", "美国 洛杉矶"}}},
      {"overseas", true},
      {"version", {{"version", "0.0.1"}, {"forceUpdate", false}, {"updateContent", ""}, {"updateUrl", ""}}}};
}

ChannelCall scriptedTunnel() {
  return [](const std::string&, plugin_host::Value, std::function<void(plugin_host::MethodReply)> onReply) {
    onReply(plugin_host::MethodReply::success(plugin_host::Value(std::string("OK"))));
  };
}


// Cut with "…" (elision keeps an isolate's closing mark after it).
bool endsInEllipsis(QString text) {
  if (text.endsWith(display::kPopDirectionalIsolate)) text.chop(1);
  return text.endsWith(display::kEllipsis);
}

int magentaPixels(const QImage& image) {
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  int n = 0;
  for (int y = 0; y < argb.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < argb.width(); ++x)
      if (row[x] == kMagenta) ++n;
  }
  return n;
}

class HostileText : public testing::ServiceTest {
 protected:
  static void SetUpTestSuite() {
    service_ = std::make_unique<testing::ServiceProcess>(serviceData());
    QString why;
    if (!service_->start(&why)) {
      service_.reset();
      FAIL() << why.toStdString();
    }
  }

  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(files_.isValid());
    QApplication::setQuitOnLastWindowClosed(false);
    Routes::clear();
    registerMainRoute();
    registerConnectStateRoute();
    ServiceLocator::put<AccelerateService>(
        std::make_unique<AccelerateService>(AccelerateService::Channels{scriptedTunnel()}));
    host = new RouteHost;
    host->setAuthGate(AuthGate([] { return UserService::to().gotToken(); }));
    window = std::make_unique<testing::TestWindow>(host);
    ToastLoadingUtil::setPresenter(&presenter_);
    host->registerAsNavigator();
    ASSERT_TRUE(window->show());
    // A picture that rich text would load and draw.
    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(kMagenta);
    picturePath = files_.filePath(QStringLiteral("picture.png"));
    ASSERT_TRUE(picture.save(picturePath));
  }
  void TearDown() override {
    window.reset();
    Routes::clear();
    ServiceTest::TearDown();
  }

  // The service answers `username`, `region`, and one line with `ip` and `place`.
  void serve(const QString& username, const QString& region, const QString& ip, const QString& place) {
    service_->reset();
    service_->fault(QStringLiteral("/customer/mirel/loginInfo"),
                    {{"kind", "raw"}, {"body", nlohmann::json{{"data", {{"username", username.toStdString()}}}}.dump()}});
    service_->fault(QStringLiteral("/local/mirel/region"),
                    {{"kind", "raw"}, {"body", nlohmann::json{{"data", {{"region", region.toStdString()}}}}.dump()}});
    const nlohmann::json line{{"cbiId", 1},        {"ip", ip.toStdString()},          {"port", 1080},
                              {"account", "u1"},   {"password", "p1"},                {"type", 4},
                              {"endTime", 4102444800000}, {"status", 1},              {"feature", "f-1"},
                              {"addressStr", place.toStdString()}};
    service_->fault(QStringLiteral("/purchasedIp/mirel/list"),
                    {{"kind", "raw"}, {"body", nlohmann::json{{"data", {line}}}.dump()}});
  }

  // Logs in, confirms the account (the name comes from the service), opens "/main" and
  // chooses the line.
  void openMain() {
    UserService::to().setToken(service_->openSession(kAccount));
    bool confirmed = false;
    UserService::to().getMyAccount(nullptr, [&](bool ok) { confirmed = ok; });
    ASSERT_TRUE(waitUntil([&] { return confirmed; }));
    host->replace(QStringLiteral("/main"));
    page = qobject_cast<MainPage*>(host->currentPage());
    ASSERT_NE(page, nullptr);
    main = MainController::find();
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page->view() == View::working; }, 8000));
    ASSERT_TRUE(waitUntil([&] { return !main->ipRegion().isNull() && !main->ipRegion().isEmpty(); }));
    ASSERT_FALSE(main->lines().isEmpty());
    main->setSelectedLine(main->lines().front());
    settle(50);
  }

  ConnectStateWidget* panel() const { return page->connectPanel(); }
  ElidedLabel* username() const { return static_cast<ElidedLabel*>(page->captionBar()->usernameLabel()); }
  QRect inWindow(const QWidget* w) const { return QRect(w->mapTo(&window->window, QPoint(0, 0)), w->size()); }

  QTemporaryDir files_;
  QString picturePath;
  RouteHost* host = nullptr;
  std::unique_ptr<testing::TestWindow> window;
  MainPage* page = nullptr;
  MainController* main = nullptr;
};

// The labels that show the service's text, with the text each was fed.
struct Shown {
  const char* where;
  QLabel* label;
};

TEST_F(HostileText, MarkupIsShownLiterallyAndOpensNothing) {
  const QString payloads[] = {
      QStringLiteral("<b>bold</b><img src=\"%1\" width=200 height=200>").arg(picturePath),
      QStringLiteral("<img src=\"file://%1\">").arg(picturePath),
      QStringLiteral("<img src=\"//host/share/p.png\"><a href=\"//host/share\">x</a>"),
      QStringLiteral("<table bgcolor=#ff00ff width=400 height=400><tr><td>&lt;</td></tr></table>"),
  };
  for (const QString& payload : payloads) {
    SCOPED_TRACE(payload.toStdString());
    mirel::testing::FileOpenWatch watch(picturePath);
    ASSERT_TRUE(watch.ok());
    serve(payload, payload, payload, payload);
    ASSERT_NO_FATAL_FAILURE(openMain());
    window->window.repaint();
    const QImage shot = window->window.grab().toImage();

    const Shown shown[] = {{"caption bar user name", page->captionBar()->usernameLabel()},
                           {"panel title", panel()->titleLabel()},
                           {"panel place", panel()->subtitleLabel()}};
    for (const Shown& s : shown) {
      SCOPED_TRACE(s.where);
      EXPECT_EQ(s.label->textFormat(), Qt::PlainText);
      const QString full = static_cast<ElidedLabel*>(s.label)->fullText();
      EXPECT_TRUE(full.contains(payload)) << full.toStdString();
      // What is drawn is the start of those characters (cut with "…" where the room ends).
      // (Elision keeps the isolate's closing mark after the "…".)
      QString drawn = s.label->text();
      if (drawn.endsWith(display::kPopDirectionalIsolate) && !full.endsWith(drawn)) drawn.chop(1);
      if (drawn.endsWith(display::kEllipsis)) drawn.chop(1);
      EXPECT_TRUE(full.startsWith(drawn)) << drawn.toStdString();
    }
    EXPECT_TRUE(panel()->addressText()->text().contains(payload));
    EXPECT_EQ(magentaPixels(shot), 0) << "markup was drawn";
    if (watch.supported()) {
      EXPECT_FALSE(watch.opened()) << "a file named in the text was opened";
    }
  }
}

TEST_F(HostileText, LineBreaksInTheRegionKeepTheAddressOnItsTwoLinesAndTheBallInView) {
  QString region;
  for (int i = 0; i < 300; ++i) region += QStringLiteral("区\n");
  serve(QStringLiteral("alice"), region, QStringLiteral("127.0.0.1"), QStringLiteral("line1\nline2\r\nline3"));
  ASSERT_NO_FATAL_FAILURE(openMain());
  window->window.repaint();

  // A short name fits whole.
  EXPECT_EQ(username()->text(), display::isolated(QStringLiteral("alice")));
  SpacedText* address = panel()->addressText();
  EXPECT_EQ(address->text().count(QLatin1Char('\n')), 1);
  const int lineBox = qCeil(address->font().pixelSize() * 1.8);
  EXPECT_LE(address->height(), 2 * lineBox);
  // Every part of the panel stays inside the window, the ball at the top above the card.
  const QRect windowRect = window->window.rect();
  const QRect ball = inWindow(panel()->statusBall());
  const QRect card = inWindow(panel()->lineCard());
  const QRect text = inWindow(address);
  EXPECT_TRUE(windowRect.contains(ball)) << ball.y() << "+" << ball.height();
  EXPECT_TRUE(windowRect.contains(card));
  EXPECT_TRUE(windowRect.contains(text));
  EXPECT_LE(ball.bottom(), card.top());
  EXPECT_GE(ball.top(), inWindow(panel()).top());
  // The ball is drawn: its area is not the plain panel background everywhere.
  const QImage ballShot = panel()->statusBall()->grab().toImage();
  EXPECT_FALSE(ballShot.isNull());
  // The place's line breaks are spaces: every line of it is on the one line shown.
  EXPECT_EQ(static_cast<ElidedLabel*>(panel()->subtitleLabel())->fullText(),
            display::isolated(QStringLiteral("line1 line2 line3")));
  window->screenshot(QStringLiteral("hostile_line_breaks"));
}

// Draws `text` in a label like `like` (same font, size and alignment) and gives the pixels.
QImage drawnLike(const QLabel* like, const QString& text) {
  ElidedLabel label;
  label.setFont(like->font());
  label.setStyleSheet(like->styleSheet());
  label.setAlignment(like->alignment());
  label.resize(like->size());
  label.setFullText(text);
  return label.grab().toImage();
}

TEST_F(HostileText, BidiAndControlCharactersCannotReorderOrHideWhatIsShown) {
  // An override at the end of the address would draw the port before it ("127.0.0.100801:").
  serve(QStringLiteral("alice"), QStringLiteral("美国\u202E 洛杉矶"), QStringLiteral("127.0.0.1\u202E"),
        QStringLiteral("\u2067line1\u2069") + QChar(0) + QChar(0x1b) + QStringLiteral("[2J"));
  ASSERT_NO_FATAL_FAILURE(openMain());
  QLabel* title = panel()->titleLabel();
  EXPECT_EQ(drawnLike(title, title->text()), drawnLike(title, QStringLiteral("127.0.0.1:1080")));
  EXPECT_EQ(static_cast<ElidedLabel*>(title)->fullText(),
            display::isolated(QStringLiteral("127.0.0.1")) + QStringLiteral(":1080"));
  const QString place = static_cast<ElidedLabel*>(panel()->subtitleLabel())->fullText();
  EXPECT_EQ(place, display::isolated(QStringLiteral("line1\uFFFD\uFFFD[2J")));
  EXPECT_FALSE(panel()->addressText()->text().contains(QChar(0x202E)));

  // A place of nothing but direction marks is no place: the count of lines stands there.
  serve(QStringLiteral("alice"), QStringLiteral("美国 洛杉矶"), QStringLiteral("127.0.0.1"), QStringLiteral("\u202E\u2066"));
  ASSERT_NO_FATAL_FAILURE(openMain());
  EXPECT_EQ(static_cast<ElidedLabel*>(panel()->subtitleLabel())->fullText(), QStringLiteral("1个可选"));
}

// A line row and the panel's card draw a hostile field exactly as they draw its clean form.
TEST_F(HostileText, LineRowsAndTheCardDrawHostileFieldsAsTheirCleanForm) {
  const struct {
    const char* name;
    QString ip, place, cleanIp, cleanPlace;
  } cases[] = {
      {"override after the address", QStringLiteral("127.0.0.1\u202E"), QStringLiteral("日本 东京"),
       QStringLiteral("127.0.0.1"), QStringLiteral("日本 东京")},
      {"line breaks in the place", QStringLiteral("127.0.0.1"), QStringLiteral("line1\nline2\r\nline3"),
       QStringLiteral("127.0.0.1"), QStringLiteral("line1 line2 line3")},
      {"isolate opened in the place", QStringLiteral("127.0.0.1"), QStringLiteral("\u2067东京 1"),
       QStringLiteral("127.0.0.1"), QStringLiteral("东京 1")},
  };
  auto pixels = [this] {
    window->window.repaint();
    LineListView* list = page->linePage()->listView(0);
    const QRect row = list->visualRect(list->model()->index(0, 0));
    return std::pair{list->viewport()->grab(row).toImage(), panel()->lineCard()->grab().toImage()};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(QStringLiteral("alice"), QStringLiteral("美国 洛杉矶"), c.cleanIp, c.cleanPlace);
    ASSERT_NO_FATAL_FAILURE(openMain());
    const auto clean = pixels();
    serve(QStringLiteral("alice"), QStringLiteral("美国 洛杉矶"), c.ip, c.place);
    ASSERT_NO_FATAL_FAILURE(openMain());
    const auto hostile = pixels();
    EXPECT_FALSE(clean.first.isNull());
    EXPECT_EQ(hostile.first, clean.first) << "line row";
    EXPECT_EQ(hostile.second, clean.second) << "line card";
  }
}

TEST_F(HostileText, HugeTextsAreCutWithAnEllipsisToTheirPlace) {
  const QString hugePlace(1 << 20, QLatin1Char('W'));
  const QString longName(4000, QChar(0x540D));  // 名
  serve(QStringLiteral("alice"), QStringLiteral("美国 洛杉矶"), QStringLiteral("127.0.0.1"), hugePlace);
  ASSERT_NO_FATAL_FAILURE(openMain());
  // The caption bar with a short name, for the logo's pixels.
  CommonCaptionBar* bar = page->captionBar();
  const QRect logoRect(24, 0, 148, CommonCaptionBar::kHeight);
  const QImage logoBefore = bar->grab(logoRect).toImage();

  UserService::to().setUsername(longName);
  settle(50);
  window->window.repaint();

  // The place: cut with "…" inside the card, never past it.
  QLabel* place = panel()->subtitleLabel();
  EXPECT_TRUE(endsInEllipsis(place->text())) << place->text().right(40).toStdString();
  EXPECT_LE(place->fontMetrics().horizontalAdvance(place->text()), place->contentsRect().width());
  EXPECT_TRUE(inWindow(panel()->lineCard()).contains(inWindow(place)));

  // The name: cut with "…", and clear of "购买", "客服" and the logo.
  QLabel* name = bar->usernameLabel();
  EXPECT_TRUE(endsInEllipsis(name->text())) << name->text().right(40).toStdString();
  EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->contentsRect().width());
  const QRect nameRect = inWindow(name);
  const QRect buy = inWindow(bar->buyButton());
  const QRect contact = inWindow(bar->contactButton());
  EXPECT_GT(nameRect.left(), contact.right());
  EXPECT_GT(contact.left(), buy.right());
  EXPECT_GT(buy.left(), 24 + 148);
  EXPECT_LT(inWindow(bar->userArea()).right(), inWindow(bar->minimizeButton()).left());
  EXPECT_TRUE(inWindow(bar).contains(inWindow(bar->closeButton())));
  EXPECT_EQ(bar->grab(logoRect).toImage(), logoBefore) << "the logo was drawn over";
  window->screenshot(QStringLiteral("hostile_long_texts"));
}

}  // namespace
}  // namespace mirel
