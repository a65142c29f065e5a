// The transport module: requests through Qt Network. Loaded by the HTTP client at its first
// use; nothing else of the program depends on Qt Network.
#include "http/transport.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkInformation>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>

#ifdef Q_OS_WIN
#include "http/transport/adapter_reachability_win.h"
#endif

namespace mirel::http {
namespace {

// Errors that Qt reports for a complete answer with a status outside 200 to 299; the body
// of such an answer is the service's (it may carry "message" or "error").
bool isStatusError(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ProxyAuthenticationRequiredError:  // a 407 from the service itself
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
      return true;
    default:
      return false;
  }
}

// State of one request in flight. It belongs to its reply (Qt child), so it goes with it.
constexpr qint64 kReadStepBytes = 1024 * 1024;

class PendingCall : public QObject {
 public:
  ~PendingCall() override {
    if (stream_) stream_->close(false);  // its parser never waits for a call that is gone
  }
  PendingCall(QNetworkReply* reply, const TransportRequest& request, std::function<void(TransportAnswer)> done)
      : QObject(reply), reply_(reply), done_(std::move(done)), maxBody_(request.maxBodyBytes), stream_(request.stream) {
    connectTimer_.setSingleShot(true);
    connectTimer_.setParent(this);
    QObject::connect(&connectTimer_, &QTimer::timeout, this, [this] { abortWith(Abort::connectTimeout); });
    // The connect time-out covers a new connection until it (and TLS) is up; a request sent
    // on an open connection has none. requestSent alone is not enough: Qt does not emit it
    // for a request with a body, even an empty one, so a POST would be cut off mid-answer.
    // The signals come from the network thread and need not arrive in order: with Schannel,
    // "started connecting" often lands after "encrypted", and must not start the time-out
    // again on a connection that is already up (the receive time-out still covers it).
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, this,
                     [this, timeout = request.connectTimeout] {
                       if (!connectionUp_) connectTimer_.start(timeout);
                     });
    QObject::connect(reply, &QNetworkReply::encrypted, this, [this] { connectionIsUp(); });
    QObject::connect(reply, &QNetworkReply::requestSent, this, [this] { connectionIsUp(); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
      connectionIsUp();
      const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid() && length.toLongLong() > maxBody_) abortWith(Abort::tooLarge);
      const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
      streaming_ = stream_ && status.isValid() && status.toInt() >= 200 && status.toInt() <= 299;
      // A streamed body waits in the network's buffer, not ours, while its parser is behind.
      // Set once the request is under way: set earlier, the network thread never learns it.
      if (streaming_) reply_->setReadBufferSize(BodyStream::kMaxQueued);
      // One allocation for an answer of announced size (a large line list is tens of MB).
      if (abort_ == Abort::none && !streaming_ && length.isValid() && length.toLongLong() > 0)
        body_.reserve(static_cast<qsizetype>(length.toLongLong()));
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
      if (received > maxBody_) abortWith(Abort::tooLarge);
    });
    // The body is taken as it arrives, so that it is held once: left in the reply until the end,
    // its buffered pieces and the joined copy readAll() makes would both be held at the end.
    QObject::connect(reply, &QNetworkReply::readyRead, this, [this] { readSome(); });
    QObject::connect(reply, &QNetworkReply::finished, this, [this] {
      replyFinished_ = true;
      readSome();  // completes once what is left has been read
    });
  }

 private:
  enum class Abort { none, connectTimeout, tooLarge };

  // Reads what has arrived straight onto the end of the body, at most kReadStepBytes at a time:
  // one copy on the UI thread, where readAll() and an append made two, and never a backlog of
  // many MB at once (the network thread runs ahead while the UI thread is busy; a long line list
  // is tens of MB). What is left is read in later turns of the event loop; a finished reply
  // completes once it has all been read. Without an announced length the body grows by doubling.
  void readSome() {
    if (finished_) return;
    if (abort_ == Abort::none && streaming_) {
      if (!stream_->wantsMore()) {
        // The parser is behind: look again shortly (the network holds the rest meanwhile).
        if (!readQueued_) {
          readQueued_ = true;
          QTimer::singleShot(2, this, [this] {
            readQueued_ = false;
            readSome();
          });
        }
        return;
      }
      const qint64 available = std::min(reply_->bytesAvailable(), kReadStepBytes);
      if (available > 0) {
        QByteArray piece(static_cast<qsizetype>(available), Qt::Uninitialized);
        const qint64 got = reply_->read(piece.data(), available);
        piece.resize(static_cast<qsizetype>(std::max<qint64>(got, 0)));
        stream_->push(std::move(piece));
      }
    } else if (abort_ == Abort::none) {
      const qint64 available = std::min(reply_->bytesAvailable(), kReadStepBytes);
      if (available > 0) {
        const qsizetype at = body_.size();
        const qsizetype need = at + static_cast<qsizetype>(available);
        if (body_.capacity() < need) body_.reserve(std::max(need, 2 * body_.capacity()));
        body_.resize(need);
        const qint64 got = reply_->read(body_.data() + at, available);
        body_.resize(at + static_cast<qsizetype>(std::max<qint64>(got, 0)));
      }
    }
    if (abort_ == Abort::none) {
      if (reply_->bytesAvailable() > 0) {
        if (!readQueued_) {
          readQueued_ = true;
          QMetaObject::invokeMethod(
              this,
              [this] {
                readQueued_ = false;
                readSome();
              },
              Qt::QueuedConnection);
        }
        return;
      }
    }
    if (replyFinished_) finish();
  }

  void connectionIsUp() {
    connectionUp_ = true;
    connectTimer_.stop();
  }

  void abortWith(Abort why) {
    if (finished_ || abort_ != Abort::none) return;
    abort_ = why;
    reply_->abort();  // finishes the reply; finish() turns it into no answer
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    connectTimer_.stop();
    const QVariant statusAttr = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttr.isValid() ? statusAttr.toInt() : 0;
    const QNetworkReply::NetworkError error = reply_->error();
    TransportAnswer answer;
    if (abort_ == Abort::none && statusAttr.isValid() && status >= 200 && status <= 299 &&
        error == QNetworkReply::NoError) {
      answer.kind = TransportAnswer::Kind::success;
      answer.status = status;
      answer.reasonPhrase = reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
      answer.body = std::move(body_);
      if (stream_) stream_->close(streaming_);
    } else if (abort_ == Abort::none && statusAttr.isValid() && (status < 200 || status > 299) &&
               (error == QNetworkReply::NoError || isStatusError(error))) {
      answer.kind = TransportAnswer::Kind::statusFailure;
      answer.status = status;
      answer.body = std::move(body_);
    } else {
      answer.kind = TransportAnswer::Kind::noAnswer;
      answer.error = abort_ == Abort::connectTimeout ? QStringLiteral("connect time-out")
                     : abort_ == Abort::tooLarge     ? QStringLiteral("answer too large")
                                                     : reply_->errorString();
    }
    if (stream_) stream_->close(false);  // no effect after a whole body
    reply_->deleteLater();
    std::function<void(TransportAnswer)> done = std::move(done_);
    if (done) done(std::move(answer));
  }

  QNetworkReply* reply_;
  std::function<void(TransportAnswer)> done_;
  qint64 maxBody_;
  std::shared_ptr<BodyStream> stream_;
  bool streaming_ = false;  // the body goes into stream_
  QByteArray body_;
  QTimer connectTimer_;
  Abort abort_ = Abort::none;
  bool finished_ = false;
  bool connectionUp_ = false;   // the connect time-out no longer applies
  bool replyFinished_ = false;  // the reply has ended; what it holds may still wait to be read
  bool readQueued_ = false;     // a later turn reads on
};

// The session travels only in the headers the client sets: a cookie the service (or anyone
// it redirects through) sets must never ride along on a later request, nor replace our own
// W_TOKEN, nor outlive a logout.
class NoCookieJar : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
  bool insertCookie(const QNetworkCookie&) override { return false; }
  bool updateCookie(const QNetworkCookie&) override { return false; }
};

class NetworkTransport final : public Transport {
 public:
  NetworkTransport() {
    // A redirect would re-send the body and carry the session headers to wherever the
    // answer points; a 3xx is a failure like any status outside 200 to 299.
    manager_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager_.setCookieJar(new NoCookieJar(&manager_));
    ssl_ = QSslConfiguration::defaultConfiguration();
    ssl_.setPeerVerifyMode(QSslSocket::VerifyPeer);
  }

  void setTrustedCa(const QByteArray& pem) override {
    ssl_ = QSslConfiguration::defaultConfiguration();
    ssl_.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Without certificates of its own the system's roots are loaded on demand, one at a time,
    // rather than all parsed up front.
    if (!pem.trimmed().isEmpty()) ssl_.setCaCertificates(QSslCertificate::fromData(pem, QSsl::Pem));
    // Pooled connections were verified under the previous trust.
    manager_.clearConnectionCache();
    manager_.clearAccessCache();
  }

  void send(const TransportRequest& request, std::function<void(TransportAnswer)> done) override {
    QNetworkRequest out(request.url);
    for (const auto& [name, value] : request.headers) out.setRawHeader(name, value);
    out.setTransferTimeout(static_cast<int>(request.receiveTimeout.count()));
    out.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    out.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    out.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    out.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    out.setSslConfiguration(ssl_);
    QNetworkReply* reply = nullptr;
    if (request.body) {
      reply = manager_.sendCustomRequest(out, request.method, *request.body);
    } else if (request.method == "GET") {
      reply = manager_.get(out);
    } else {
      reply = manager_.sendCustomRequest(out, request.method, QByteArray());
    }
    new PendingCall(reply, request, std::move(done));
  }

 private:
  QNetworkAccessManager manager_;
  QSslConfiguration ssl_;
};

class NetworkReachabilityWatch final : public ReachabilityWatch {
 public:
  NetworkReachabilityWatch(QNetworkInformation* info, std::function<void(bool)> changed) {
    // Local-only or site-only networks still carry a line on the same network: only
    // Disconnected counts as offline.
    online_ = info->reachability() != QNetworkInformation::Reachability::Disconnected;
    connection_ = QObject::connect(info, &QNetworkInformation::reachabilityChanged, info,
                                   [this, changed = std::move(changed)](QNetworkInformation::Reachability r) {
                                     if (r == QNetworkInformation::Reachability::Unknown) return;
                                     const bool online = r != QNetworkInformation::Reachability::Disconnected;
                                     if (online == online_) return;
                                     online_ = online;
                                     changed(online);
                                   });
  }
  ~NetworkReachabilityWatch() override { QObject::disconnect(connection_); }

 private:
  QMetaObject::Connection connection_;
  bool online_ = true;
};

#ifdef Q_OS_WIN
// Without Qt's backend: the adapters, watched on a thread of their own; the changes reach
// `changed` through the calling thread's event loop, and none after the watch is gone.
class AdapterReachabilityWatch final : public ReachabilityWatch {
 public:
  explicit AdapterReachabilityWatch(std::function<void(bool)> changed)
      : changed_(std::move(changed)),
        adapters_([this](bool online) {
          QMetaObject::invokeMethod(&context_, [this, online] { changed_(online); }, Qt::QueuedConnection);
        },
                  std::chrono::seconds(3)) {}

 private:
  QObject context_;  // declared before the watch: destroyed after it, with its queued calls
  std::function<void(bool)> changed_;
  AdapterWatch adapters_;
};
#endif

}  // namespace
}  // namespace mirel::http

extern "C" Q_DECL_EXPORT mirel::http::ReachabilityWatch* mirel_watch_reachability(std::function<void(bool)>* changed,
                                                                                   QString* why) {
  try {
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability) || !QNetworkInformation::instance()) {
#ifdef Q_OS_WIN
      return new mirel::http::AdapterReachabilityWatch(std::move(*changed));
#endif
      if (why) *why = QStringLiteral("no network-information backend");
      return nullptr;
    }
    return new mirel::http::NetworkReachabilityWatch(QNetworkInformation::instance(), std::move(*changed));
  } catch (...) {
    return nullptr;  // no exception crosses into the loader
  }
}

extern "C" Q_DECL_EXPORT mirel::http::Transport* mirel_create_http_transport() {
  try {
    return new mirel::http::NetworkTransport();
  } catch (...) {
    return nullptr;  // no exception crosses into the loader
  }
}
