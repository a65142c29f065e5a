#include "main/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <cstdio>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace mirel {
namespace {

// How long a later start waits for the running program: it takes its lock a moment before it
// listens, and a busy program answers on its next turn of the event loop.
constexpr int kAnswerMs = 5000;
constexpr int kRetryMs = 100;
// The only request, and its answer; anything longer from a peer is not ours.
const QByteArray kShow = QByteArrayLiteral("show\n");
const QByteArray kShown = QByteArrayLiteral("shown\n");
constexpr qint64 kMaxRequest = 64;

QString userName() {
  QString name = qEnvironmentVariable("USERNAME");
  if (name.isEmpty()) name = qEnvironmentVariable("USER");
  return name;
}

// Same user and store, same key; the store's path is made absolute so that two spellings of
// one folder agree.
QString keyOf(const std::filesystem::path& storePath) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(storePath, ec);
  if (ec) absolute = storePath;
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(userName().toUtf8());
  hash.addData(QByteArrayLiteral("\n"));
  hash.addData(QString::fromStdU16String(absolute.lexically_normal().u16string()).toUtf8());
  return QString::fromLatin1(hash.result().toHex().left(20));
}

QString serverNameFor(const QString& key, const std::filesystem::path& lockFolder) {
#ifdef Q_OS_WIN
  Q_UNUSED(lockFolder);
  // A named pipe; the name holds the user's key, and only the user may open it (see _listen).
  return QStringLiteral("MirelManager-") + key;
#else
  // A socket in a folder of the user's own (the session's runtime folder, else the
  // application-support folder), where no other user can put one first. A path too long for
  // a socket address falls back to a name in the temporary folder, still only the user's to
  // open.
  const QString file = QStringLiteral("mirel-manager-") + key;
  QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (folder.isEmpty() || !QDir::isAbsolutePath(folder) || !QFileInfo(folder).isDir())
    folder = QString::fromStdU16String(lockFolder.u16string());
  const QString path = QDir(folder).filePath(file);
  if (!folder.isEmpty() && path.toLocal8Bit().size() < 100) return path;
  return file;
#endif
}

}  // namespace

SingleInstance::SingleInstance(const std::filesystem::path& storePath, const std::filesystem::path& lockFolder,
                               QObject* parent)
    : QObject(parent) {
  const QString key = keyOf(storePath);
  _serverName = serverNameFor(key, lockFolder);
  if (!lockFolder.empty())
    _lockPath = lockFolder / std::filesystem::path((QStringLiteral("instance-") + key + QStringLiteral(".lock")).toStdU16String());
}

SingleInstance::~SingleInstance() {
  if (_server) _server->close();
  _lock.unlock();
}

SingleInstance::Role SingleInstance::claim(QString* why) {
  if (_lockPath.empty()) {
    if (why) *why = QStringLiteral("no application-support folder for the instance lock");
    return Role::first;
  }
  if (!_lock.isOpen() && !_lock.open(_lockPath)) {
    if (why) *why = QStringLiteral("the instance lock cannot be opened");
    return Role::first;
  }
  const QDeadlineTimer deadline(kAnswerMs);
  QString lastWhy;
  do {
    if (_lock.tryLock()) {
      _listen();
      return Role::first;
    }
    // Held: the running program listens, or is about to (it locks first), or is ending.
    if (_askToShow(&lastWhy)) return Role::handedOver;
    QThread::msleep(kRetryMs);
  } while (!deadline.hasExpired());
  if (why) *why = lastWhy;
  return Role::unreachable;
}

void SingleInstance::_listen() {
  _server = std::make_unique<QLocalServer>();
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  // The lock is ours, so a socket left by a program that was killed is no one's.
  QLocalServer::removeServer(_serverName);
  if (!_server->listen(_serverName)) {
    std::fprintf(stderr, "mirel: later starts cannot reach this one: %s\n", qPrintable(_server->errorString()));
    return;
  }
  connect(_server.get(), &QLocalServer::newConnection, this, &SingleInstance::_onConnection);
}

void SingleInstance::_onConnection() {
  while (QLocalSocket* socket = _server->nextPendingConnection()) {
    socket->setParent(this);
    socket->setReadBufferSize(kMaxRequest);
    QPointer<QLocalSocket> guard(socket);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, guard] {
      if (!guard) return;
      if (!guard->canReadLine() && guard->bytesAvailable() < kMaxRequest) return;
      const QByteArray line = guard->readLine(kMaxRequest);
      if (line == kShow) {
        ++_requests;
        ++_pending;
        guard->write(kShown);
        guard->flush();
        _deliver();
      }
      guard->disconnectFromServer();
    });
  }
}

void SingleInstance::setShowHandler(std::function<void()> handler) {
  _onShow = std::move(handler);
  _deliver();
}

void SingleInstance::_deliver() {
  if (!_onShow || _pending == 0) return;
  _pending = 0;
  _onShow();
}

bool SingleInstance::_askToShow(QString* why) {
  QLocalSocket socket;
  socket.connectToServer(_serverName);
  if (!socket.waitForConnected(kRetryMs * 5)) {
    *why = socket.errorString();
    return false;
  }
#ifdef Q_OS_WIN
  // The user started this program, so it may hand the foreground on: to the program at the
  // other end of the pipe, as the system names it.
  ULONG serverPid = 0;
  if (GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(socket.socketDescriptor()), &serverPid) && serverPid)
    AllowSetForegroundWindow(serverPid);
#endif
  socket.write(kShow);
  if (!socket.waitForBytesWritten(kAnswerMs)) {
    *why = socket.errorString();
    return false;
  }
  QByteArray answer;
  const QDeadlineTimer deadline(kAnswerMs);
  while (!answer.endsWith('\n') && answer.size() < kMaxRequest && !deadline.hasExpired()) {
    if (!socket.bytesAvailable() && !socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) break;
    answer += socket.read(kMaxRequest - answer.size());
  }
  if (answer != kShown) {
    *why = answer.isEmpty() ? QStringLiteral("the running program did not answer") : QStringLiteral("unexpected answer");
    return false;
  }
  return true;
}

}  // namespace mirel

#include "moc_single_instance.cpp"
