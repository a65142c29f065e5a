#include "http/http_client.h"

#include "build_config.h"
#include "http/net_interceptor.h"
#include "http/trusted_ca.h"
#include "utils/logger.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace mirel::http {
namespace {

QString& transportFolder() {
  static QString folder;
  return folder;
}

// Reads a successful answer on a worker thread and hands the result to `then` on the thread of
// `events` (the client's own object on the UI thread, never destroyed). The body is moved
// along, never copied, and released as soon as it has been read.
void readInBackground(TransportAnswer answer, std::shared_ptr<ListReader> list, QObject* events,
                      std::function<void(ReadResponse)> then) {
  QThreadPool::globalInstance()->start([answer = std::move(answer), list = std::move(list), events,
                                        then = std::move(then)]() mutable {
    ReadResponse read = NetInterceptor::readResponse(answer.status, answer.reasonPhrase, answer.body, list.get());
    answer.body = QByteArray();
    QMetaObject::invokeMethod(
        events,
        [read = std::move(read), list = std::move(list), then = std::move(then)]() mutable {
          // The reader's work is done; whoever holds it (the caller's completion) reads it now.
          list.reset();
          then(std::move(read));
        },
        Qt::QueuedConnection);
  });
}

// A request whose answer is parsed while it arrives: the transport's answer and the parse's
// result meet here, on the UI thread, in either order; the caller is answered once.
struct StreamedCall {
  QString uri;
  QPointer<QObject> guard;
  bool hasContext = false;
  bool quiet = false;
  ApiCallback done;
  std::shared_ptr<ListReader> list;
  QObject* events = nullptr;
  std::optional<StreamedParse> parse;
  std::optional<TransportAnswer> answer;
  bool over = false;

  void deliver(const ApiResponse& response) {
    over = true;
    list.reset();
    if (done && (!hasContext || guard)) done(response);
  }
  void tryFinish(const std::shared_ptr<StreamedCall>& self) {
    if (over || !parse || !answer) return;
    if (!parse->whole) {
      // The body came whole in the answer instead (no status announced before it): read it so.
      over = true;
      readInBackground(std::move(*answer), std::move(list), events,
                       [self](ReadResponse read) {
                         self->over = false;
                         self->deliver(NetInterceptor::tell(std::move(read), self->uri, self->quiet));
                       });
      return;
    }
    deliver(NetInterceptor::tell(
        NetInterceptor::readParsed(answer->status, answer->reasonPhrase, std::move(parse->parsed), nullptr), uri, quiet));
  }
};

// Parses the stream on a worker thread as it arrives; the result goes to `call` on the UI thread.
void parseStreamInBackground(std::shared_ptr<BodyStream> stream, std::shared_ptr<StreamedCall> call,
                             std::chrono::milliseconds patience) {
  std::shared_ptr<ListReader> list = call->list;
  QObject* events = call->events;
  QThreadPool::globalInstance()->start([stream = std::move(stream), list = std::move(list), call = std::move(call),
                                        events, patience]() mutable {
    StreamedParse parse = parseJsonStream(*stream, *list, patience);
    stream.reset();
#ifdef __GLIBC__
    // The parse leaves megabytes freed in this thread's heap: given back, the process holds
    // what its records need rather than the parse's high-water mark.
    malloc_trim(0);
#endif
    list.reset();
    QMetaObject::invokeMethod(
        events,
        [call = std::move(call), parse = std::move(parse)]() mutable {
          call->parse = std::move(parse);
          call->tryFinish(call);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace

void setTransportFolder(const QString& folder) { transportFolder() = folder; }

namespace {

// Never unloaded: what it makes lives until the process ends.
bool loadTransportModule(QLibrary& module, QString* why) {
  const QString folder =
      transportFolder().isEmpty() ? QCoreApplication::applicationDirPath() : transportFolder();
  module.setFileName(folder + QStringLiteral("/mirel_http_transport"));
  if (module.load()) return true;
  if (why) *why = module.errorString();
  return false;
}

}  // namespace

std::unique_ptr<ReachabilityWatch> watchReachability(std::function<void(bool)> changed, QString* why) {
  QLibrary module;
  if (!loadTransportModule(module, why)) return nullptr;
  auto* watch = reinterpret_cast<MirelWatchReachability*>(module.resolve("mirel_watch_reachability"));
  if (!watch) {
    if (why) *why = module.errorString();
    return nullptr;
  }
  return std::unique_ptr<ReachabilityWatch>(watch(&changed, why));
}

std::unique_ptr<Transport> loadTransport(QString* why) {
  QLibrary module;
  if (!loadTransportModule(module, why)) return nullptr;
  auto* create = reinterpret_cast<MirelCreateHttpTransport*>(module.resolve("mirel_create_http_transport"));
  Transport* transport = create ? create() : nullptr;
  if (!transport && why) *why = create ? QStringLiteral("the module made no transport") : module.errorString();
  return std::unique_ptr<Transport>(transport);
}

HttpSettings buildSettings() {
  HttpSettings settings;
  settings.baseUrl = QUrl(QString::fromUtf8(build::kApiBaseUrl));
  // A development build embeds its CA; a release build has none and trusts the system's.
  settings.trustedCaPem = QByteArray(kTrustedCaPem).trimmed();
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

HttpClient::HttpClient() : events_(new QObject()) {
  QString why;
  transport_ = loadTransport(&why);
  if (!transport_) log.error(QStringLiteral("no network: ") + why);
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
  // A build that embeds its own CA talks to a local stand-in only (the build refuses any other
  // base address), so that CA is the only one trusted.
  if (transport_) transport_->setTrustedCa(settings_.trustedCaPem);
}

void HttpClient::get(QObject* context, const QString& path, const QueryParams& query, ApiCallback done,
                     RequestOptions options) {
  send("GET", context, path, query, std::nullopt, std::move(done), std::move(options));
}

void HttpClient::post(QObject* context, const QString& path, std::optional<nlohmann::ordered_json> body,
                      ApiCallback done, RequestOptions options) {
  std::optional<QByteArray> bytes;
  if (body) bytes = QByteArray::fromStdString(body->dump());
  send("POST", context, path, {}, std::move(bytes), std::move(done), std::move(options));
}

void HttpClient::send(const QByteArray& method, QObject* context, const QString& path, const QueryParams& query,
                      std::optional<QByteArray> body, ApiCallback done, RequestOptions options) {
  QPointer<QObject> guard(context);
  const bool hasContext = context != nullptr;
  if (!transport_ || !configured_ || !settings_.baseUrl.isValid() || settings_.baseUrl.scheme() != QLatin1String("https")) {
    // Nothing goes out before the client is configured; the caller still gets its one answer.
    const QString uri = path;
    const bool quiet = options.quiet;
    QTimer::singleShot(0, events_, [uri, guard, hasContext, quiet, done = std::move(done)] {
      ApiResponse response = NetInterceptor::onError(std::nullopt, uri, 0, quiet);
      if (done && (!hasContext || guard)) done(response);
    });
    return;
  }

  TransportRequest request;
  request.method = method;
  request.url = requestUrl(settings_.baseUrl, path, query);
  request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
  for (const auto& [name, value] : NetInterceptor::requestHeaders(headerValues())) request.headers.append({name, value});
  request.body = std::move(body);
  request.connectTimeout = settings_.connectTimeout;
  request.receiveTimeout = settings_.receiveTimeout;
  request.maxBodyBytes = options.maxBodyBytes.value_or(settings_.maxBodyBytes);

  const QString uri = request.url.toString();
  const bool quiet = options.quiet;
  log.debug(QString::fromLatin1(method) + QLatin1Char(' ') + uri);
  if (options.list) {
    // The answer is parsed while it arrives, on a worker thread: never held whole.
    auto call = std::make_shared<StreamedCall>();
    call->uri = uri;
    call->guard = guard;
    call->hasContext = hasContext;
    call->quiet = quiet;
    call->done = std::move(done);
    call->list = std::move(options.list);
    call->events = events_;
    request.stream = std::make_shared<BodyStream>();
    // A piece may take a new connection's time and then a receive time-out's to come.
    const auto patience = settings_.connectTimeout + settings_.receiveTimeout + std::chrono::milliseconds(5000);
    std::weak_ptr<BodyStream> stream = request.stream;
    request.stream->onStart([stream, call, patience] {
      if (auto held = stream.lock()) parseStreamInBackground(std::move(held), call, patience);
    });
    transport_->send(request, [call](TransportAnswer answer) mutable {
      switch (answer.kind) {
        case TransportAnswer::Kind::success:
          log.debug(call->uri + QLatin1Char(' ') + QString::number(answer.status));
          call->answer = std::move(answer);
          call->tryFinish(call);
          return;
        case TransportAnswer::Kind::statusFailure:
          log.debug(call->uri + QLatin1Char(' ') + QString::number(answer.status));
          call->deliver(NetInterceptor::onError(answer.body, call->uri, answer.status, call->quiet));
          return;
        case TransportAnswer::Kind::noAnswer:
          log.debug(call->uri + QStringLiteral(" failed: ") + answer.error);
          call->deliver(NetInterceptor::onError(std::nullopt, call->uri, 0, call->quiet));
          return;
      }
    });
    return;
  }
  transport_->send(request, [uri, quiet, guard, hasContext, done = std::move(done)](TransportAnswer answer) mutable {
    ApiResponse response;
    switch (answer.kind) {
      case TransportAnswer::Kind::success:
        // The traffic record: URI and status only, never headers or bodies.
        log.debug(uri + QLatin1Char(' ') + QString::number(answer.status));
        response = NetInterceptor::onResponse(answer.status, answer.reasonPhrase, answer.body, uri, quiet);
        break;
      case TransportAnswer::Kind::statusFailure:
        log.debug(uri + QLatin1Char(' ') + QString::number(answer.status));
        response = NetInterceptor::onError(answer.body, uri, answer.status, quiet);
        break;
      case TransportAnswer::Kind::noAnswer:
        // No status: the record names the transport failure instead.
        log.debug(uri + QStringLiteral(" failed: ") + answer.error);
        response = NetInterceptor::onError(std::nullopt, uri, 0, quiet);
        break;
    }
    if (done && (!hasContext || guard)) done(response);
  });
}

}  // namespace mirel::http
