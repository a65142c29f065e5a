#pragma once
// One running program per user and store. The first start holds an exclusive lock on a file
// in the application-support folder for as long as it runs (the system drops it when the
// process ends, however it ends) and listens on a local socket only its user may open. A later
// start finds the lock taken, asks the running program over that socket to show its window
// and ends; it never opens the store, loads a plugin or shows a window of its own.
#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>

#include "mirel/platform/file_handle.h"

class QLocalServer;

namespace mirel {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // Per user and store: `storePath` names the store this program works on (its file).
  // `lockFolder` holds the lock file (the application-support folder).
  SingleInstance(const std::filesystem::path& storePath, const std::filesystem::path& lockFolder,
                 QObject* parent = nullptr);
  ~SingleInstance() override;

  enum class Role {
    // This is the running program: it listens for later starts.
    first,
    // Another program runs on the store and was asked to show its window.
    handedOver,
    // Another program holds the lock but could not be reached (one message says why).
    unreachable,
  };
  // Takes the lock, or hands over to the program that holds it. `why` gets the reason of an
  // unreachable one, or of a lock that could not be made at all (the program then runs alone,
  // without the guard, as it did before there was one).
  [[nodiscard]] Role claim(QString* why = nullptr);

  // Called on the UI thread each time a later start asks for the window. Requests that came
  // before a handler was set are delivered (once) when it is.
  void setShowHandler(std::function<void()> handler);
  [[nodiscard]] int showRequests() const { return _requests; }

  // The local socket's name for a store: the same for every start on that store by the user.
  [[nodiscard]] QString serverName() const { return _serverName; }

 private:
  void _listen();
  void _onConnection();
  void _deliver();
  [[nodiscard]] bool _askToShow(QString* why);

  std::filesystem::path _lockPath;
  QString _serverName;
  platform::FileHandle _lock;
  std::unique_ptr<QLocalServer> _server;
  std::function<void()> _onShow;
  int _requests = 0;
  int _pending = 0;
};

}  // namespace mirel
