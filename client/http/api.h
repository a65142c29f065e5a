#pragma once
// The service's endpoints, one function each. Every call goes through the shared HTTP
// client (headers, envelope, error toasts). Each completion runs exactly once on the UI
// thread, and not at all when `context` has been destroyed in the meantime.
// Typed results are nullopt/false when the data is null or lacks what the caller relies on.
#include "http/api_response.h"
#include "models/line_info.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace mirel::api {

struct LoginData {
  QString token;     // non-empty
  QString username;  // present as a string in the answer
};

// 1: POST /customer/mirel/send/sms {"phone", "templateCode": 1}; true when data is not null.
void sendSmsCode(QObject* context, const QString& phone, std::function<void(bool sent)> done);
// 2: POST /customer/mirel/loginC-code {"username", "code", "promotionLink"}.
void loginBySms(QObject* context, const QString& phone, const QString& code,
                std::function<void(std::optional<LoginData>)> done);
// 3: POST /customer/mirel/loginC {"username", "password"}.
void loginByPassword(QObject* context, const QString& phone, const QString& password,
                     std::function<void(std::optional<LoginData>)> done);
// 4: GET /customer/mirel/loginInfo; the user name ("" when absent or null), nullopt on failure.
void loginInfo(QObject* context, std::function<void(std::optional<QString> username)> done);
// The same with why it failed; `quiet`: a failure shows no toast.
struct AccountAnswer {
  std::optional<QString> username;
  ApiFailure failure = ApiFailure::none;  // none exactly when username is set
};
void accountInfo(QObject* context, bool quiet, std::function<void(AccountAnswer)> done);
// 5: GET /customer/realName; only a JSON true is true.
void realName(QObject* context, std::function<void(bool)> done);
// 6: GET /accelerate/mirel/check-ip?feature=...; only a JSON true is true.
void checkLineIp(QObject* context, const QString& feature, std::function<void(bool)> done);
// 5 and 6 with why a call without data failed (ApiFailure::none when the service answered).
using FlagDone = std::function<void(bool answer, ApiFailure failure)>;
void realName(QObject* context, FlagDone done);
void checkLineIp(QObject* context, const QString& feature, FlagDone done);
// 7: GET /local/mirel/ip; the "ipAddress" string.
void publicIp(QObject* context, std::function<void(std::optional<QString>)> done);
// 8: GET /local/mirel/region?ip=...; the "region" string.
void ipRegion(QObject* context, const QString& ip, std::function<void(std::optional<QString>)> done);
// 9: GET /local/check-ip; true only for a JSON true (overseas network).
void checkOverseas(QObject* context, std::function<void(bool)> done);
// 10: POST /accelerate/other/start {"proxyType", "feature"}; the data object, nullopt on failure.
void reportStart(QObject* context, int proxyType, const QString& feature,
                 std::function<void(std::optional<nlohmann::json>)> done);

struct VersionInfo {
  std::optional<QString> version;  // nullopt when there is nothing newer
  bool forceUpdate = false;
  QString updateContent;
  QString updateUrl;
};
// 11: POST /version/checkVersion {"channelLink", "currentVersion"}.
void checkVersion(QObject* context, const QString& currentVersion,
                  std::function<void(std::optional<VersionInfo>)> done);
// 12: POST /purchasedIp/mirel/list (no body); the line records in the service's order, nullopt
// on failure or when any element is not a line record (all or nothing). The list grows with
// the account (100,000 lines are about 35 MB), so it has a cap of its own and is decoded away
// from the UI thread, record by record, never held whole as a JSON document.
inline constexpr qint64 kLineListMaxBodyBytes = 64 * 1024 * 1024;
void purchasedLines(QObject* context, std::function<void(std::optional<LineList>)> done);
// The same with why it failed: no lines with the failure none means the service answered, but
// not with a list of line records.
struct LineFetch {
  std::optional<LineList> lines;
  ApiFailure failure = ApiFailure::none;
};
void fetchPurchasedLines(QObject* context, std::function<void(LineFetch)> done);

}  // namespace mirel::api
