#pragma once
// The controller of "/main": the state the main page, the connection panel and the line
// page share, the page controllers they need, and the two checks before a connection.
// Core layer: no widget here. Made when "/main" opens (its route calls onInit) and registered
// for lookup by type until the route closes.
#include "binding/service_locator.h"
#include "http/api_response.h"
#include "models/line_info.h"
#include "pages/line_select/line_select_controller.h"
#include "services/accelerate_service.h"  // also makes LinePtr a meta type
#include "services/user_service.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace mirel {

class MainController : public QObject, public SelectedLineOwner, public LineShelf {
  Q_OBJECT
  Q_PROPERTY(mirel::LineList lines READ lines NOTIFY linesChanged)
  Q_PROPERTY(bool linesLoaded READ linesLoaded WRITE setLinesLoaded NOTIFY linesLoadedChanged)
  Q_PROPERTY(bool linesFailed READ linesFailed NOTIFY linesFailedChanged)
  Q_PROPERTY(mirel::LinePtr selectedLine READ selectedLine WRITE setSelectedLine NOTIFY selectedLineChanged)
  Q_PROPERTY(QString ipAddress READ ipAddress NOTIFY ipAddressChanged)
  Q_PROPERTY(QString ipRegion READ ipRegion NOTIFY ipRegionChanged)
  Q_PROPERTY(bool isConnectTab READ isConnectTab WRITE setIsConnectTab NOTIFY isConnectTabChanged)

 public:
  // Makes a page controller that another folder adds to the main window (the connect-state
  // and the proxy settings controllers); it lives as long as this controller.
  using PageControllerMaker = std::function<std::unique_ptr<QObject>(MainController& main)>;

  // The route hands in its page controllers' makers; onInit makes them, in this order,
  // after the line list controller, and they end first when this controller ends.
  void setPageControllers(std::vector<PageControllerMaker> makers) { _pageControllerMakers = std::move(makers); }
  // The page controller of type T that onInit made, or nullptr.
  template <class T>
  [[nodiscard]] T* pageController() const {
    for (const auto& controller : _pageControllers)
      if (auto* typed = qobject_cast<T*>(controller.get())) return typed;
    return nullptr;
  }

  // Runs once, when onReady runs (the route hands in the quiet update check).
  void setReadyAction(std::function<void(MainController& main)> action) { _readyAction = std::move(action); }

  explicit MainController(QObject* parent = nullptr);
  ~MainController() override;

  [[nodiscard]] static MainController* find();  // the registered instance, or nullptr

  [[nodiscard]] const LineList& lines() const override { return _shown.lines(); }
  // How many lines `lines` holds, without making a search's list.
  [[nodiscard]] qsizetype lineCount() const { return _shown.count(0); }
  // The lines of a kind tab of `lines`, in the line page's order but for the chosen line
  // (a search's list is made at the first call), and how many they are.
  [[nodiscard]] const LineList& tabLines(int tab) const { return _shown.tab(tab); }
  [[nodiscard]] qsizetype tabCount(int tab) const { return _shown.count(tab); }
  // Splits `lines` by kind on this thread.
  void setLines(LineList lines);
  // With the split made elsewhere: `tabs` must be splitByTab(lines).
  void setLines(LineList lines, TabLines tabs) override;
  void setLines(ShownLines shown) override;
  [[nodiscard]] bool linesLoaded() const { return _linesLoaded; }
  void setLinesLoaded(bool loaded) override;
  // The last completed fetch brought no list (no answer, an error, or records that are not
  // lines): the page shows its load error, not the view of an account without lines.
  [[nodiscard]] bool linesFailed() const { return _linesFailed; }
  void setLinesFailed(bool failed) override;
  [[nodiscard]] LinePtr selectedLine() const override { return _selectedLine; }
  // Compares by identity: another record with equal fields is a change.
  void setSelectedLine(LinePtr line);
  [[nodiscard]] QString ipAddress() const { return _ipAddress; }
  [[nodiscard]] QString ipRegion() const { return _ipRegion; }
  [[nodiscard]] bool isConnectTab() const { return _isConnectTab; }
  void setIsConnectTab(bool connectTab);

  [[nodiscard]] LineSelectController& lineSelectController() { return *_lineSelect; }

  // Start-up: registers the page controllers, restores the stored line as the chosen and
  // the acceleration service's current line, fetches the lines (loading view meanwhile),
  // then asks for the public address and region once. `done` runs after the fetch.
  void onInit(std::function<void()> done = {});
  // After the page's first frame: emits ready and runs the ready action, once.
  void onReady();

  // The public address, then its region (with whatever the address is by then).
  void getIpAddressAndRegion(std::function<void()> done = {});
  // True only when the service says the account is verified; false on any failure.
  void getIsRealName(std::function<void(bool)> done);
  // False at once, without a request, for a line without a feature.
  void getIsLineEnable(const std::optional<QString>& feature, std::function<void(bool)> done);
  // Forgets the lines and the chosen line (logout).
  void clearLine() override;

 signals:
  void linesChanged();
  void linesLoadedChanged(bool loaded);
  void linesFailedChanged(bool failed);
  void selectedLineChanged(const mirel::LinePtr& line);
  void ipAddressChanged(const QString& address);
  void ipRegionChanged(const QString& region);
  void isConnectTabChanged(bool connectTab);
  void ready();

 private:
  void _getIpAddress(std::function<void()> done);
  void _getIpRegion(std::function<void()> done);
  void _setIpAddress(const QString& address);
  void _setIpRegion(const QString& region);
  // After a refused request: asks the service about the session and ends it when refused;
  // otherwise runs `stillValid`.
  void _confirmSession(std::function<void()> stillValid = {});
  // Runs `answer` at once, or after a refusal only once the session is confirmed.
  void _answerUnlessSessionEnded(ApiFailure failure, std::function<void()> answer);

  ShownLines _shown;
  bool _linesLoaded = false;
  bool _linesFailed = false;
  bool _confirmingSession = false;
  std::vector<std::function<void()>> _waitingForSession;
  LinePtr _selectedLine;
  QString _ipAddress;
  QString _ipRegion;
  bool _isConnectTab = true;
  bool _readyDone = false;
  std::function<void(MainController&)> _readyAction;
  std::unique_ptr<LineSelectController> _lineSelect;
  std::vector<PageControllerMaker> _pageControllerMakers;
  std::vector<std::unique_ptr<QObject>> _pageControllers;  // made by onInit
};


}  // namespace mirel

Q_DECLARE_METATYPE(mirel::LineList)
