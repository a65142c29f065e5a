/*
 * Holds the state that the main page's parts share and tells them of changes by signals; a setter
 * given the value it already has stays silent, except setLines. Start-up runs from the stored line
 * through the fetch of the lines to the public address and its region. Requests answer later, so
 * their callbacks hold a QPointer and do nothing once the controller has ended. A refused check
 * isn't passed on at once: _confirmSession first asks whether the session still stands, and the
 * caller hears nothing if it doesn't.
 */
#include "pages/main/main_controller.h"

#include "http/api.h"
#include "models/stored_line.h"
#include "pages/line_select/line_connection.h"

#include <QPointer>

#include <utility>

namespace mirel {
MainController::MainController(QObject* parent)
    : QObject(parent), _lineSelect(std::make_unique<LineSelectController>(*this)) {
  ServiceLocator::putUnowned<MainController>(this);
  ServiceLocator::putUnowned<SelectedLineOwner>(this);
  connect(_lineSelect.get(), &LineSelectController::linesRefused, this, [this] { _confirmSession(); });
  // A session kept through a start without network is confirmed (and its name shown) once
  // the service answers again.
  connect(_lineSelect.get(), &LineSelectController::linesFetched, this, [this] {
    if (!_linesFailed && !UserService::to().accountConfirmed()) _confirmSession();
  });
}

MainController::~MainController() {
  // The page controllers end first, the last made first.
  while (!_pageControllers.empty()) _pageControllers.pop_back();
  // Another "/main" may already have registered its own controllers: remove only ours.
  if (ServiceLocator::has<LineSelectController>() &&
      ServiceLocator::find<LineSelectController>() == _lineSelect.get())
    ServiceLocator::remove<LineSelectController>();
  if (ServiceLocator::has<SelectedLineOwner>() && ServiceLocator::find<SelectedLineOwner>() == this)
    ServiceLocator::remove<SelectedLineOwner>();
  // The page's records are let go of off the UI thread.
  releaseInBackground(std::move(_shown));
  if (ServiceLocator::has<MainController>() && ServiceLocator::find<MainController>() == this)
    ServiceLocator::remove<MainController>();
}

MainController* MainController::find() {
  return ServiceLocator::has<MainController>() ? ServiceLocator::find<MainController>() : nullptr;
}

void MainController::setLines(LineList lines) {
  // Split in a statement of its own, before the move below empties `lines`.
  TabLines tabs = splitByTab(lines);
  setLines(std::move(lines), std::move(tabs));
}

void MainController::setLines(LineList lines, TabLines tabs) { setLines(ShownLines(std::move(lines), std::move(tabs))); }

void MainController::setLines(ShownLines shown) {
  // The new lines are in place before the signal, so slots read them, and the old ones are freed
  // on another thread.
  releaseInBackground(std::exchange(_shown, std::move(shown)));
  emit linesChanged();
}

void MainController::setLinesLoaded(bool loaded) {
  if (loaded == _linesLoaded) return;
  _linesLoaded = loaded;
  emit linesLoadedChanged(_linesLoaded);
}

void MainController::setLinesFailed(bool failed) {
  if (failed == _linesFailed) return;
  _linesFailed = failed;
  emit linesFailedChanged(_linesFailed);
}

void MainController::setSelectedLine(LinePtr line) {
  if (line == _selectedLine) return;
  _selectedLine = std::move(line);
  emit selectedLineChanged(_selectedLine);
}

void MainController::setIsConnectTab(bool connectTab) {
  if (connectTab == _isConnectTab) return;
  _isConnectTab = connectTab;
  emit isConnectTabChanged(_isConnectTab);
}

void MainController::_setIpAddress(const QString& address) {
  if (address == _ipAddress) return;
  _ipAddress = address;
  emit ipAddressChanged(_ipAddress);
}

void MainController::_setIpRegion(const QString& region) {
  if (region == _ipRegion) return;
  _ipRegion = region;
  emit ipRegionChanged(_ipRegion);
}

void MainController::onInit(std::function<void()> done) {
  // Registered only now, so a lookup by type doesn't find this controller's line list before
  // onInit. The makers below run after it and can rely on it.
  ServiceLocator::putUnowned<LineSelectController>(_lineSelect.get());
  _lineSelect->onInit();
  // An empty maker, or one that returns null, adds nothing, so pageController never meets a null
  // entry.
  for (const PageControllerMaker& make : _pageControllerMakers)
    if (std::unique_ptr<QObject> made = make ? make(*this) : nullptr) _pageControllers.push_back(std::move(made));

  // Makes sure the acceleration service is there. The stored line is taken as it is;
  // whether it has expired is tested when connecting.
  LineConnection& connection = LineConnection::current();
  if (LinePtr stored = readLastConnectedLine()) {
    setSelectedLine(stored);
    connection.setCurrentLine(stored);
  }

  setLinesLoaded(false);
  QPointer<MainController> self(this);
  _lineSelect->getLineData([self, done = std::move(done)](const LineList&) {
    if (!self) return;
    // `done` follows the fetch and doesn't wait for the address and region started here.
    self->getIpAddressAndRegion();
    if (done) done();
  });
}

void MainController::onReady() {
  if (_readyDone) return;
  // Set before the signal, so a slot that calls onReady again returns at once.
  _readyDone = true;
  emit ready();
  if (_readyAction) _readyAction(*this);
}

void MainController::getIpAddressAndRegion(std::function<void()> done) {
  QPointer<MainController> self(this);
  _getIpAddress([self, done = std::move(done)]() mutable {
    if (!self) return;
    // Reached after a failed address request too; the region is then asked for the address held
    // before.
    self->_getIpRegion(std::move(done));
  });
}

void MainController::_getIpAddress(std::function<void()> done) {
  QPointer<MainController> self(this);
  api::publicIp(this, [self, done = std::move(done)](std::optional<QString> address) {
    if (!self) return;
    if (address) self->_setIpAddress(*address);
    if (done) done();
  });
}

void MainController::_getIpRegion(std::function<void()> done) {
  QPointer<MainController> self(this);
  api::ipRegion(this, _ipAddress, [self, done = std::move(done)](std::optional<QString> region) {
    if (!self) return;
    // A failure keeps the last known region, and `done` runs either way.
    if (region) self->_setIpRegion(*region);
    if (done) done();
  });
}

void MainController::getIsRealName(std::function<void(bool)> done) {
  QPointer<MainController> self(this);
  api::realName(this, api::FlagDone([self, done = std::move(done)](bool verified, ApiFailure failure) mutable {
    if (!self) return;
    self->_answerUnlessSessionEnded(failure, [verified, done = std::move(done)] {
      if (done) done(verified);
    });
  }));
}

void MainController::getIsLineEnable(const std::optional<QString>& feature, std::function<void(bool)> done) {
  if (!feature) {
    if (done) done(false);
    return;
  }
  QPointer<MainController> self(this);
  api::checkLineIp(this, *feature, api::FlagDone([self, done = std::move(done)](bool usable, ApiFailure failure) mutable {
    if (!self) return;
    self->_answerUnlessSessionEnded(failure, [usable, done = std::move(done)] {
      if (done) done(usable);
    });
  }));
}

void MainController::_confirmSession(std::function<void()> stillValid) {
  // A refusal may have other causes than the session; the account check says which. It is
  // quiet: the refusal's own toast has told the user already. Refusals that arrive while it
  // runs wait for the same answer.
  if (stillValid) _waitingForSession.push_back(std::move(stillValid));
  // One account check serves all refusals that arrive during it: with three refused requests
  // waiting, checkAccount is called once and the three answers then run in the order they came.
  if (_confirmingSession) return;
  _confirmingSession = true;
  QPointer<MainController> self(this);
  UserService::to().checkAccount(this, true, [self](SessionCheck check) {
    if (!self) return;
    self->_confirmingSession = false;
    // The flag is cleared and the list taken out before an answer runs. An answer may start a
    // request that is refused in turn, and _confirmSession would then add to the very vector being
    // walked through.
    std::vector<std::function<void()>> waiting = std::exchange(self->_waitingForSession, {});
    // An ended session answers nobody: the login page takes over.
    if (check == SessionCheck::refused) return UserService::to().endExpiredSession();
    // Also reached when the check itself got no clear answer: only an explicit refusal ends the
    // session. The callers then get the result of their refused request.
    for (auto& answer : waiting) answer();
  });
}

void MainController::_answerUnlessSessionEnded(ApiFailure failure, std::function<void()> answer) {
  if (failure == ApiFailure::refused) return _confirmSession(std::move(answer));
  // Other outcomes, failures such as a lost network included, say nothing about the session and
  // are answered at once.
  answer();
}

void MainController::clearLine() {
  setLines(LineList());
  setSelectedLine(nullptr);
  // The line list controller keeps its full list apart from `_shown`, so it has to be emptied
  // separately.
  _lineSelect->setAllLines({});
}

}  // namespace mirel
