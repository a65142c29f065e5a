#pragma once
// The page of "/main": the caption bar and, below it, the sidebar with its two entries beside
// the chosen entry's content. "代理连接" shows one of four views: loading while the lines are
// fetched, empty when the account has no line, a load error with a retry when the fetch
// failed, or the line page beside the connection panel; "代理设置" shows the proxy settings
// page. The sidebar stays in every view, so the settings are always reachable. All state
// lives in the main controller; the page renders it and turns clicks into controller changes.
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace mirel {

class CommonCaptionBar;
class ConnectStateWidget;
class LineSelectWidget;
class MainController;
class Sidebar;
class TapDetector;

class MainPage : public QWidget {
  Q_OBJECT
 public:
  // What the content beside the sidebar shows; working: the chosen entry's own content.
  enum class View { loading, empty, failed, working };

  // Without a main controller the page shows its loading view and nothing else.
  explicit MainPage(MainController* main = nullptr, QWidget* parent = nullptr);
  ~MainPage() override;

  [[nodiscard]] CommonCaptionBar* captionBar() const { return _captionBar; }
  [[nodiscard]] View view() const { return _view; }

  // The parts tests and measurements drive (nullptr while not shown).
  [[nodiscard]] QPushButton* refreshButton() const { return _refresh; }
  [[nodiscard]] QPushButton* buyButton() const { return _buy; }
  [[nodiscard]] QPushButton* retryButton() const { return _retry; }
  [[nodiscard]] Sidebar* sidebar() const { return _sidebar; }
  [[nodiscard]] LineSelectWidget* linePage() const;
  [[nodiscard]] ConnectStateWidget* connectPanel() const;
  [[nodiscard]] QWidget* proxySettingsPage() const { return _proxySettings; }

 signals:
  // The page's first frame has been drawn (the main controller's onReady follows it).
  void firstFrameDrawn();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _chooseView();
  void _showContent();
  void _clearContent();
  void _onConnectEntry();
  void _onSettingsEntry();
  void _onRefreshPage();
  [[nodiscard]] QString _searchText() const;

  QPointer<MainController> _main;
  CommonCaptionBar* _captionBar = nullptr;
  QStackedLayout* _views = nullptr;
  QWidget* _loadingView = nullptr;
  QWidget* _emptyView = nullptr;
  QWidget* _failedView = nullptr;
  QWidget* _area = nullptr;  // beside the sidebar: the views above and the content
  QWidget* _content = nullptr;  // the chosen entry's content, beside the sidebar
  Sidebar* _sidebar = nullptr;
  QPushButton* _refresh = nullptr;
  QPushButton* _buy = nullptr;
  QPushButton* _retry = nullptr;
  QPointer<LineSelectWidget> _linePage;
  QPointer<ConnectStateWidget> _panel;
  QPointer<QWidget> _proxySettings;
  View _view = View::loading;
  bool _contentIsConnectTab = false;
  bool _painted = false;
};

// The sidebar: two entries over a filler, the chosen entry white and joined to the content
// like a tab, the rest light grey with the corners next to the chosen entry rounded.
class Sidebar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 264;
  static constexpr int kEntryHeight = 72;
  static constexpr int kCornerRadius = 20;

  Sidebar(std::function<void()> onConnect, std::function<void()> onSettings, QWidget* parent = nullptr);

  void setConnectTabChosen(bool connectTab);
  [[nodiscard]] bool connectTabChosen() const { return _connectTab; }
  [[nodiscard]] TapDetector* connectEntry() const { return _connect; }
  [[nodiscard]] TapDetector* settingsEntry() const { return _settings; }

  // The version label over the bottom-left corner (24 from the left, 32 from the bottom).
  void setVersionLabel(QWidget* label);
  [[nodiscard]] QWidget* versionLabel() const { return _version; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _placeVersionLabel();

  TapDetector* _connect;
  TapDetector* _settings;
  QPointer<QWidget> _version;
  bool _connectTab = true;
};

}  // namespace mirel
