#pragma once
// The one HTTP client of the application: HTTPS to the service's API with JSON bodies,
// the session and device headers, the envelope and the failure handling. It lives on the
// UI thread and completes every request on its event loop; no threads of ours.
#include "http/api_response.h"
#include "http/header_values.h"
#include "http/transport.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace mirel::http {

using QueryParams = QList<QPair<QString, QString>>;

class ListReader;

// What one request may differ in from the client's settings.
struct RequestOptions {
  // Instead of the client's cap; for the one endpoint whose answer grows with the account.
  std::optional<qint64> maxBodyBytes;
  // When set, the answer is parsed on a worker thread while it arrives (a large body takes
  // longer to parse than a frame lasts, and is never held whole) and the elements of its list
  // go to this reader there (see ListReader). The reader is used by that thread alone until
  // `done` runs on the UI thread.
  std::shared_ptr<ListReader> list;
  // A failure is logged but shown to nobody: the caller says what it means itself.
  bool quiet = false;
};

struct HttpSettings {
  QUrl baseUrl;  // https origin followed by "/client"; endpoint paths are appended
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds receiveTimeout{10'000};
  qint64 maxBodyBytes = 16 * 1024 * 1024;  // a larger answer is a failure like any other
  QByteArray trustedCaPem;  // certificates (PEM) trusted instead of the system's CAs, when set
};

// The settings of this build: base URL from the build setting, 10 s time-outs and, in a
// development build, the one CA certificate embedded from the build's trusted CA file.
[[nodiscard]] HttpSettings buildSettings();

// Applies buildSettings() to the shared client. Called once, by the splash, before any
// request; later calls change nothing.
void configureHttpClient();

class HttpClient {
 public:
  [[nodiscard]] static HttpClient& instance();

  [[nodiscard]] bool isConfigured() const { return configured_; }

  // Each completes exactly once with the unwrapped response (data null on any failure,
  // after one warning toast), and not at all when `context` (if given) is gone by then.
  void get(QObject* context, const QString& path, const QueryParams& query, ApiCallback done,
           RequestOptions options = {});
  void post(QObject* context, const QString& path, std::optional<nlohmann::ordered_json> body,
            ApiCallback done, RequestOptions options = {});

  // Where the session and device headers come from (see header_values.h); without one a
  // request carries none of them.
  void setHeaderValues(HeaderValueProvider provider) { headerValues_ = std::move(provider); }
  [[nodiscard]] HeaderValues headerValues() const { return headerValues_ ? headerValues_() : HeaderValues{}; }

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

 private:
  friend void configureHttpClient();
  friend void applySettingsForTests(const HttpSettings&);
  HttpClient();
  void apply(const HttpSettings& settings);
  void send(const QByteArray& method, QObject* context, const QString& path, const QueryParams& query,
            std::optional<QByteArray> body, ApiCallback done, RequestOptions options = {});

  std::unique_ptr<Transport> transport_;  // null when its module cannot be loaded
  QObject* events_ = nullptr;              // the context of answers the client gives itself
  HttpSettings settings_;
  HeaderValueProvider headerValues_;
  bool configured_ = false;
};

// Tests only: points the shared client at another server (a stand-in on a free port) and
// shorter time-outs. Production code configures through configureHttpClient() alone.
void applySettingsForTests(const HttpSettings& settings);

// The URL a request for `path` goes to, query parameters percent-encoded.
[[nodiscard]] QUrl requestUrl(const QUrl& baseUrl, const QString& path, const QueryParams& query);

}  // namespace mirel::http
