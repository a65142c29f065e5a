#include "pages/main/main_page.h"

#include <algorithm>
#include <vector>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "pages/connect_state/connect_state_widget.h"
#include "pages/connect_state/connect_status_ball.h"
#include "pages/line_select/line_select_widget.h"
#include "pages/main/main_controller.h"
#include "pages/proxy_setting/proxy_setting_page.h"
#include "pages/widgets/common_caption_bar.h"
#include "pages/widgets/picture.h"
#include "pages/widgets/scaled_picture.h"
#include "pages/widgets/tap_detector.h"
#include "utils/design_tokens.h"
#include "utils/style.h"
#include "utils/common_buttons.h"
#include "pages/widgets/version_checker.h"
#include "webview/web_page.h"

namespace mirel {
namespace {

constexpr int kViewTop = 248;  // the loading and empty views start this far below the caption bar
constexpr int kStatePicture = 160;
constexpr int kStateButtonWidth = 128;
constexpr int kBodyHeight = tokens::kWindowHeight - tokens::kCaptionBarHeight;
constexpr int kLineColumnWidth = 469;
constexpr int kPanelWidth = 530;

QLabel* stateText(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(style::font(16));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(style::css(style::kTextGrey)));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// The picture and text of the loading and empty views, centred, 248 below the caption bar.
QVBoxLayout* stateColumn(QWidget* view, const QString& picture, const QString& text) {
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, kViewTop, 0, 0);
  column->setSpacing(0);
  column->addWidget(new Picture(picture, QSize(kStatePicture, kStatePicture), view), 0, Qt::AlignHCenter);
  column->addSpacing(16);
  column->addWidget(stateText(text, view), 0, Qt::AlignHCenter);
  return column;
}

// One sidebar entry: the icon and the label in a row that is clickable as a whole.
TapDetector* sidebarEntry(const QString& icon, const QString& label, std::function<void()> onPress, QWidget* parent) {
  auto* row = new QWidget;
  row->setAttribute(Qt::WA_TranslucentBackground);
  row->setFixedSize(Sidebar::kWidth, Sidebar::kEntryHeight);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(40, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(new Picture(icon, QSize(32, 32), row));
  auto* text = new QLabel(label, row);
  text->setFont(style::font(18, style::kWeightSemiBold));
  text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(style::css(style::kBlack)));
  layout->addWidget(text);
  layout->addStretch(1);
  return new TapDetector(std::move(onPress), 0, row, parent);
}

// A rectangle with only the named right-hand corners rounded.
QPainterPath pieceShape(const QRectF& r, bool roundTopRight, bool roundBottomRight, double radius) {
  QPainterPath path;
  path.moveTo(r.topLeft());
  if (roundTopRight) {
    path.lineTo(r.right() - radius, r.top());
    path.arcTo(QRectF(r.right() - 2 * radius, r.top(), 2 * radius, 2 * radius), 90, -90);
  } else {
    path.lineTo(r.topRight());
  }
  if (roundBottomRight) {
    path.lineTo(r.right(), r.bottom() - radius);
    path.arcTo(QRectF(r.right() - 2 * radius, r.bottom() - 2 * radius, 2 * radius, 2 * radius), 0, -90);
  } else {
    path.lineTo(r.bottomRight());
  }
  path.lineTo(r.bottomLeft());
  path.closeSubpath();
  return path;
}

}  // namespace

// ----- Sidebar -----

Sidebar::Sidebar(std::function<void()> onConnect, std::function<void()> onSettings, QWidget* parent)
    : QWidget(parent) {
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  _connect = sidebarEntry(QStringLiteral("sidebar_proxy_connect.webp"), QStringLiteral("代理连接"), std::move(onConnect), this);
  _settings = sidebarEntry(QStringLiteral("sidebar_proxy_settings.webp"), QStringLiteral("代理设置"), std::move(onSettings), this);
  column->addWidget(_connect);
  column->addWidget(_settings);
  column->addStretch(1);
}

void Sidebar::setConnectTabChosen(bool connectTab) {
  if (connectTab == _connectTab) return;
  _connectTab = connectTab;
  update();
}

void Sidebar::setVersionLabel(QWidget* label) {
  if (_version == label) return;
  delete _version.data();
  _version = label;
  if (!label) return;
  label->setParent(this);
  label->show();
  _placeVersionLabel();
}

void Sidebar::_placeVersionLabel() {
  if (!_version) return;
  _version->adjustSize();
  _version->move(24, height() - 32 - _version->height());
  _version->raise();
}

void Sidebar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _placeVersionLabel();
}

void Sidebar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor::fromRgba(style::kWhite));
  // Pieces top to bottom: the two entries, then the filler. The chosen entry stays white;
  // the grey pieces next to it round the corner that touches it.
  const QRectF pieces[3] = {
      QRectF(_connect->geometry()),
      QRectF(_settings->geometry()),
      QRectF(0, _settings->geometry().bottom() + 1, width(), height() - _settings->geometry().bottom() - 1),
  };
  const int chosen = _connectTab ? 0 : 1;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(style::kSidebarGrey));
  for (int i = 0; i < 3; ++i) {
    if (i == chosen || pieces[i].isEmpty()) continue;
    p.drawPath(pieceShape(pieces[i], i == chosen + 1, i == chosen - 1, kCornerRadius));
  }
}

// ----- MainPage -----

MainPage::MainPage(MainController* main, QWidget* parent) : QWidget(parent), _main(main) {
  QVBoxLayout* column = setUpCaptionPage(this, true, &_captionBar);
  auto* body = new QWidget(this);
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  column->addWidget(body, 1);
  _sidebar = new Sidebar([this] { _onConnectEntry(); }, [this] { _onSettingsEntry(); }, body);
  // 820 high in the normal window; a maximised window's taller body is filled to the bottom.
  _sidebar->setMinimumHeight(kBodyHeight);
  _sidebar->setVersionLabel(new VersionChecker(QStringLiteral("更新")));
  row->addWidget(_sidebar);
  _area = new QWidget(body);
  _views = new QStackedLayout(_area);
  row->addWidget(_area, 1);

  _loadingView = new QWidget(_area);
  stateColumn(_loadingView, QStringLiteral("main_page_loading.webp"), QStringLiteral("正在加载线路..."))->addStretch(1);
  _views->addWidget(_loadingView);

  auto buttonRow = [](QVBoxLayout* view, std::initializer_list<QPushButton*> buttons) {
    view->addSpacing(24);
    auto* layout = new QHBoxLayout;
    layout->setSpacing(8);
    layout->addStretch(1);
    for (QPushButton* button : buttons) layout->addWidget(button);
    layout->addStretch(1);
    view->addLayout(layout);
    view->addStretch(1);
  };

  _emptyView = new QWidget(_area);
  QVBoxLayout* empty =
      stateColumn(_emptyView, QStringLiteral("main_page_empty_state.webp"), QStringLiteral("暂无可用线路资源，可前往MirelProxy官网购买"));
  _refresh = CommonButtons::cancel([this] { _onRefreshPage(); }, QStringLiteral("刷新页面"), kStateButtonWidth, _emptyView);
  _buy = CommonButtons::confirm([] { gotoBuy(); }, QStringLiteral("立即购买"), kStateButtonWidth, _emptyView);
  buttonRow(empty, {_refresh, _buy});
  _views->addWidget(_emptyView);

  // A fetch that failed is not an account without lines: no offer to buy, only a retry.
  _failedView = new QWidget(_area);
  QVBoxLayout* failed =
      stateColumn(_failedView, QStringLiteral("main_page_empty_state.webp"), QStringLiteral("线路加载失败"));
  _retry = CommonButtons::confirm([this] { _onRefreshPage(); }, QStringLiteral("重试"), kStateButtonWidth, _failedView);
  buttonRow(failed, {_retry});
  _views->addWidget(_failedView);

  _views->setCurrentWidget(_loadingView);
  if (!_main) return;
  connect(this, &MainPage::firstFrameDrawn, this, &MainPage::_decodeWorkingPicturesAhead);

  // The line list controller is normally registered by the main controller already.
  if (!ServiceLocator::has<LineSelectController>()) ServiceLocator::putUnowned<LineSelectController>(&_main->lineSelectController());

  connect(_main, &MainController::linesLoadedChanged, this, &MainPage::_chooseView);
  connect(_main, &MainController::linesFailedChanged, this, &MainPage::_chooseView);
  connect(_main, &MainController::linesChanged, this, &MainPage::_chooseView);
  connect(_main, &MainController::isConnectTabChanged, this, [this] {
    _sidebar->setConnectTabChosen(_main->isConnectTab());
    _chooseView();
  });
  _sidebar->setConnectTabChosen(_main->isConnectTab());
  _chooseView();
}

MainPage::~MainPage() = default;

LineSelectWidget* MainPage::linePage() const { return _linePage; }
ConnectStateWidget* MainPage::connectPanel() const { return _panel; }

QString MainPage::_searchText() const {
  return _main ? _main->lineSelectController().searchInput()->text() : QString();
}

void MainPage::_chooseView() {
  if (!_main) return;
  View next = View::working;
  // The proxy settings do not depend on the lines.
  if (!_main->isConnectTab()) next = View::working;
  else if (!_main->linesLoaded()) next = View::loading;
  else if (_main->linesFailed()) next = View::failed;
  // A search without hits keeps the working layout, so the search can be changed.
  else if (_main->lineCount() == 0 && _searchText().isEmpty()) next = View::empty;
  _view = next;
  // The pictures decoded ahead are the connection tab's: without it they are let go.
  if (_view != View::loading) {
    if (_view != View::working || !_main->isConnectTab()) dropPrefetched(_picturesAhead);
    _picturesAhead.clear();
  }
  if (_view == View::working) {
    _showContent();
    _views->setCurrentWidget(_content);
    return;
  }
  _clearContent();
  _views->setCurrentWidget(_view == View::loading ? _loadingView : _view == View::empty ? _emptyView : _failedView);
}

void MainPage::_clearContent() {
  if (!_content) return;
  // Later: the caller may be running inside the content (its refresh button, its panel).
  _views->removeWidget(_content);
  _content->hide();
  _content->deleteLater();
  _content = nullptr;
  _linePage = nullptr;
  _panel = nullptr;
  _proxySettings = nullptr;
}

void MainPage::_showContent() {
  const bool connectTab = _main->isConnectTab();
  if (_content && _contentIsConnectTab == connectTab) return;
  _clearContent();
  _contentIsConnectTab = connectTab;
  _content = new QWidget(_area);
  auto* row = new QHBoxLayout(_content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  if (connectTab) {
    // The line page and the connection panel are made fresh each time the entry shows.
    _linePage = new LineSelectWidget(*_main, _content);
    _linePage->setFixedWidth(kLineColumnWidth);
    row->addWidget(_linePage);
    auto* divider = new QWidget(_content);
    divider->setFixedWidth(1);
    divider->setAutoFillBackground(true);
    QPalette pal = divider->palette();
    pal.setColor(QPalette::Window, QColor::fromRgba(style::kBorderLightGrey));
    divider->setPalette(pal);
    row->addWidget(divider);
    _panel = new ConnectStateWidget(_content);
    _panel->setMinimumWidth(kPanelWidth);
    row->addWidget(_panel, 1);
  } else {
    // The settings page shows the controller its route made.
    _proxySettings = new ProxySettingPage(_main ? _main->pageController<ProxySettingController>() : nullptr, _content);
    row->addWidget(_proxySettings, 1);
  }
  _views->addWidget(_content);
}

void MainPage::_decodeWorkingPicturesAhead() {
  // While the lines are fetched, the picture worker decodes the two large pictures of the
  // working layout's first frame (the status ball's and the panel's), which would otherwise
  // be decoded on this thread when the lines arrive.
  if (_view != View::loading || !_main || !_main->isConnectTab()) return;
  const qreal dpr = devicePixelRatioF();
  const QSize panel(std::max(kPanelWidth, _area->width() - kLineColumnWidth - 1), _area->height());
  const std::vector<PictureRequest> ahead{ConnectStatusBall::stillPictureAhead(dpr), ConnectStateWidget::backgroundAhead(panel, dpr)};
  for (const PictureRequest& picture : ahead) _picturesAhead.append(picture.name);
  prefetchPictures(ahead);
}

void MainPage::_onConnectEntry() {
  if (!_main) return;
  QPointer<MainController> main(_main);
  // Fetched again also when the entry is already chosen; no loading view meanwhile.
  _main->lineSelectController().getLineData([main](const LineList&) {
    if (main) main->setIsConnectTab(true);
  });
}

void MainPage::_onSettingsEntry() {
  if (!_main) return;
  _main->lineSelectController().searchInput()->setText(QString());
  _main->setIsConnectTab(false);
}

void MainPage::_onRefreshPage() {
  if (!_main) return;
  _main->setLinesLoaded(false);
  _main->lineSelectController().getLineData();
}

void MainPage::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (!_painted) {
    _painted = true;
    // "Drawn" means the frame is done: tell on the next turn, not from inside the paint.
    QTimer::singleShot(0, this, &MainPage::firstFrameDrawn);
  }
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_main_page.cpp"
