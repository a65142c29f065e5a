#pragma once
// The network under the HTTP client: one request out, one answer back. It is built as a
// module of its own (mirel_http_transport), loaded when the client is first used: Qt Network
// and what it pulls in (TLS, Kerberos, proxy discovery) would otherwise be loaded and linked
// before the program's first line runs, delaying the first frame by several milliseconds.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include "http/body_stream.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace mirel::http {

struct TransportRequest {
  QByteArray method;
  QUrl url;
  QList<QPair<QByteArray, QByteArray>> headers;
  std::optional<QByteArray> body;
  std::chrono::milliseconds connectTimeout{10'000};  // a new connection until it (and TLS) is up
  std::chrono::milliseconds receiveTimeout{10'000};  // no data for this long ends the request
  qint64 maxBodyBytes = 16 * 1024 * 1024;            // a larger answer is no answer
  // When set, the body of a status from 200 to 299 goes into it piece by piece as it arrives
  // (the answer's body stays empty), read on only while its parser keeps up, and the stream is
  // closed whole at the end; on any failure, or for another status (whose body comes in the
  // answer), it is closed not whole.
  std::shared_ptr<BodyStream> stream;
};

struct TransportAnswer {
  enum class Kind {
    success,        // a status from 200 to 299 with its whole body
    statusFailure,  // any other status; the body is the service's
    noAnswer,       // no status at all: connection, TLS, time-out, too large
  };
  Kind kind = Kind::noAnswer;
  int status = 0;
  QByteArray reasonPhrase;
  QByteArray body;
  QString error;  // what went wrong, for the record (noAnswer only)
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Trusts only the certificates in `pem` when it holds any, else the system's; connections
  // opened under the previous trust are dropped.
  virtual void setTrustedCa(const QByteArray& pem) = 0;
  // Sends the request without following redirects and without cookies. `done` is called
  // exactly once, from the event loop of the calling thread, never from within send().
  virtual void send(const TransportRequest& request, std::function<void(TransportAnswer)> done) = 0;
};

// The module, from the folder set below (beside the program unless set); null, with `why`,
// when it cannot be loaded. It stays loaded for the rest of the run.
[[nodiscard]] std::unique_ptr<Transport> loadTransport(QString* why);

// Whether the machine is online, as Qt's network information sees it.
class ReachabilityWatch {
 public:
  virtual ~ReachabilityWatch() = default;
};

// Calls `changed` (on the calling thread's event loop) each time the machine goes offline
// (false) or comes back (true); "unknown" answers are not passed on. Null, with `why`, when
// the module cannot be loaded or the system has no network-information backend.
[[nodiscard]] std::unique_ptr<ReachabilityWatch> watchReachability(std::function<void(bool online)> changed,
                                                                   QString* why);

// Where loadTransport() looks; tests, which do not run beside the program, point it at the
// build's program folder.
void setTransportFolder(const QString& folder);

}  // namespace mirel::http

// The module's one entry point: a new transport, owned by the caller.
extern "C" {
using MirelCreateHttpTransport = mirel::http::Transport*();
using MirelWatchReachability = mirel::http::ReachabilityWatch*(std::function<void(bool)>* changed, QString* why);
}
