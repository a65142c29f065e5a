#include "http/http_client.h"

#include "build_config.h"
#include "http/net_interceptor.h"
#include "http/trusted_ca.h"
#include "utils/logger.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>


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
class PendingCall : public QObject {
 public:
  PendingCall(QNetworkReply* reply, QObject* context, ApiCallback done, const HttpSettings& settings)
      : QObject(reply), reply_(reply), context_(context), hasContext_(context != nullptr),
        done_(std::move(done)), maxBody_(settings.maxBodyBytes) {
    uri_ = reply->url().toString();
    connectTimer_.setSingleShot(true);
    connectTimer_.setParent(this);
    QObject::connect(&connectTimer_, &QTimer::timeout, this, [this] { abortWith(Abort::connectTimeout); });
    // The connect time-out covers a new connection until it (and TLS) is up; a request sent
    // on an open connection has none. requestSent alone is not enough: Qt does not emit it
    // for a request with a body, even an empty one, so a POST would be cut off mid-answer.
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, this,
                     [this, timeout = settings.connectTimeout] { connectTimer_.start(timeout); });
    QObject::connect(reply, &QNetworkReply::encrypted, this, [this] { connectTimer_.stop(); });
    QObject::connect(reply, &QNetworkReply::requestSent, this, [this] { connectTimer_.stop(); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
      connectTimer_.stop();
      const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid() && length.toLongLong() > maxBody_) abortWith(Abort::tooLarge);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
      if (received > maxBody_) abortWith(Abort::tooLarge);
    });
    QObject::connect(reply, &QNetworkReply::finished, this, [this] { finish(); });
  }

 private:
  enum class Abort { none, connectTimeout, tooLarge };

  void abortWith(Abort why) {
    if (finished_ || abort_ != Abort::none) return;
    abort_ = why;
    reply_->abort();  // finishes the reply; finish() turns it into a failure
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    connectTimer_.stop();
    const QVariant statusAttr = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttr.isValid() ? statusAttr.toInt() : 0;
    const QNetworkReply::NetworkError error = reply_->error();
    ApiResponse response;
    if (abort_ == Abort::none && statusAttr.isValid() && status >= 200 && status <= 299 &&
        error == QNetworkReply::NoError) {
      const QByteArray body = reply_->readAll();
      logResponse(status);
      response = NetInterceptor::onResponse(
          status, reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), body, uri_);
    } else if (abort_ == Abort::none && statusAttr.isValid() && (status < 200 || status > 299) &&
               (error == QNetworkReply::NoError || isStatusError(error))) {
      logResponse(status);
      response = NetInterceptor::onError(reply_->readAll(), uri_);
    } else {
      // No status: the record names the transport failure instead.
      log.debug(uri_ + QStringLiteral(" failed: ") + reply_->errorString());
      response = NetInterceptor::onError(std::nullopt, uri_);
    }
    reply_->deleteLater();
    ApiCallback done = std::move(done_);
    if (done && (!hasContext_ || context_)) done(response);
  }

  // The traffic record: URI and status only, never headers or bodies.
  void logResponse(int status) const { log.debug(uri_ + QLatin1Char(' ') + QString::number(status)); }

  QNetworkReply* reply_;
  QPointer<QObject> context_;
  bool hasContext_;
  ApiCallback done_;
  qint64 maxBody_;
  QString uri_;
  QTimer connectTimer_;
  Abort abort_ = Abort::none;
  bool finished_ = false;
};

// The session travels only in the headers the interceptor sets: a cookie the service (or
// anyone it redirects through) sets must never ride along on a later request, nor replace
// our own W_TOKEN, nor outlive a logout.
class NoCookieJar : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
  bool insertCookie(const QNetworkCookie&) override { return false; }
  bool updateCookie(const QNetworkCookie&) override { return false; }
};

QList<QSslCertificate> embeddedTrustedCa() {
  const QByteArray pem(kTrustedCaPem);
  if (pem.trimmed().isEmpty()) return {};
  return QSslCertificate::fromData(pem, QSsl::Pem);
}

}  // namespace

HttpSettings buildSettings() {
  HttpSettings settings;
  settings.baseUrl = QUrl(QString::fromUtf8(build::kApiBaseUrl));
  settings.extraCaCertificates = embeddedTrustedCa();
  return settings;
}

QUrl requestUrl(const QUrl& baseUrl, const QString& path, const QueryParams& query) {
  QUrl url = baseUrl;
  url.setPath(baseUrl.path() + path);
  if (!query.isEmpty()) {
    QByteArray encoded;
    for (const auto& [key, value] : query) {
      if (!encoded.isEmpty()) encoded += '&';
      encoded += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    url.setQuery(QString::fromLatin1(encoded), QUrl::StrictMode);
  }
  return url;
}

HttpClient& HttpClient::instance() {
  // Never destroyed: the network manager must not outlive the application object's teardown
  // order, and the client serves the whole run.
  static HttpClient* client = new HttpClient();
  return *client;
}

HttpClient::HttpClient() : manager_(new QNetworkAccessManager()) {
  // A redirect would re-send the body and carry the session headers to wherever the
  // answer points; a 3xx is a failure like any status outside 200 to 299.
  manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  manager_->setCookieJar(new NoCookieJar(manager_));
}

void configureHttpClient() {
  HttpClient& client = HttpClient::instance();
  if (client.configured_) return;
  client.apply(buildSettings());
}

void applySettingsForTests(const HttpSettings& settings) { HttpClient::instance().apply(settings); }

void HttpClient::apply(const HttpSettings& settings) {
  settings_ = settings;
  configured_ = true;
  ssl_ = QSslConfiguration::defaultConfiguration();
  ssl_.setPeerVerifyMode(QSslSocket::VerifyPeer);
  // A build that embeds its own CA talks to a local stand-in only (the build refuses any other
  // base address), so that CA is the only one trusted. Otherwise the system's roots are loaded
  // on demand, one at a time, rather than all parsed up front.
  if (!settings_.extraCaCertificates.isEmpty()) ssl_.setCaCertificates(settings_.extraCaCertificates);
  // Pooled connections were verified against the previous settings.
  manager_->clearConnectionCache();
  manager_->clearAccessCache();
}

void HttpClient::get(QObject* context, const QString& path, const QueryParams& query, ApiCallback done) {
  send("GET", context, path, query, std::nullopt, std::move(done));
}

void HttpClient::post(QObject* context, const QString& path, std::optional<nlohmann::ordered_json> body,
                      ApiCallback done) {
  std::optional<QByteArray> bytes;
  if (body) bytes = QByteArray::fromStdString(body->dump());
  send("POST", context, path, {}, std::move(bytes), std::move(done));
}

void HttpClient::send(const QByteArray& method, QObject* context, const QString& path, const QueryParams& query,
                      std::optional<QByteArray> body, ApiCallback done) {
  if (!configured_ || !settings_.baseUrl.isValid() || settings_.baseUrl.scheme() != QLatin1String("https")) {
    // Nothing goes out before the client is configured; the caller still gets its one answer.
    const QString uri = path;
    QPointer<QObject> guard(context);
    const bool hasContext = context != nullptr;
    QTimer::singleShot(0, manager_, [uri, guard, hasContext, done = std::move(done)] {
      ApiResponse response = NetInterceptor::onError(std::nullopt, uri);
      if (done && (!hasContext || guard)) done(response);
    });
    return;
  }

  QNetworkRequest request(requestUrl(settings_.baseUrl, path, query));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  for (const auto& [name, value] : NetInterceptor::requestHeaders()) request.setRawHeader(name, value);
  request.setTransferTimeout(static_cast<int>(settings_.receiveTimeout.count()));
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setSslConfiguration(ssl_);

  log.debug(QString::fromLatin1(method) + QLatin1Char(' ') + request.url().toString());
  QNetworkReply* reply = nullptr;
  if (body) {
    reply = manager_->sendCustomRequest(request, method, *body);
  } else if (method == "GET") {
    reply = manager_->get(request);
  } else {
    reply = manager_->sendCustomRequest(request, method, QByteArray());
  }
  new PendingCall(reply, context, std::move(done), settings_);
}

}  // namespace mirel::http
