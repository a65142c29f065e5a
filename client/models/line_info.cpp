#include "models/line_info.h"

#include <limits>
#include <string>

namespace mirel {

std::int64_t ipTypeValue(IpType type) {
  switch (type) {
    case IpType::standard: return 5;
    case IpType::premium: return 6;
    case IpType::dataCenter: return 4;
  }
  return -1;
}

QString ipTypeLabel(IpType type) {
  switch (type) {
    case IpType::standard: return QStringLiteral("静态ISP");
    case IpType::premium: return QStringLiteral("优质静态ISP");
    case IpType::dataCenter: return QStringLiteral("数据中心");
  }
  return {};
}

std::optional<IpType> ipTypeFromValue(std::int64_t value) {
  for (IpType type : kIpTypes) {
    if (ipTypeValue(type) == value) return type;
  }
  return std::nullopt;
}

namespace {

// false when the key holds a value of the wrong type.
bool readInt(const nlohmann::json& json, const char* key, std::optional<std::int64_t>& out) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(value);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

bool readText(const nlohmann::json& json, const char* key, std::optional<QString>& out, TextPool* pool,
              std::size_t field) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  const std::string& utf8 = it->get_ref<const std::string&>();
  out = pool ? pool->text(field, utf8) : QString::fromStdString(utf8);
  return true;
}

template <class Json, class T>
void put(Json& json, const char* key, const std::optional<T>& value) {
  if (!value) {
    json[key] = nullptr;
  } else if constexpr (std::is_same_v<T, QString>) {
    json[key] = value->toStdString();
  } else {
    json[key] = *value;
  }
}

}  // namespace

QString TextPool::text(std::size_t field, const std::string& utf8) {
  auto& texts = _fields.at(field);
  const auto it = texts.find(utf8);
  if (it != texts.end()) return it->second;
  QString text = QString::fromStdString(utf8);
  if (texts.size() < kMaxTexts) texts.emplace(utf8, text);
  return text;
}

std::optional<LineInfo> LineInfo::fromJson(const nlohmann::json& json, TextPool* pool) {
  if (!json.is_object()) return std::nullopt;
  LineInfo line;
  const bool ok = readInt(json, "cbiId", line.cbiId) && readInt(json, "customerId", line.customerId) &&
                  readText(json, "ip", line.ip, pool, 0) && readInt(json, "port", line.port) &&
                  readText(json, "account", line.account, pool, 1) &&
                  readText(json, "password", line.password, pool, 2) &&
                  readText(json, "addressStr", line.addressStr, pool, 3) &&
                  readText(json, "addressStrTraditional", line.addressStrTraditional, pool, 4) &&
                  readText(json, "addressStrEnglish", line.addressStrEnglish, pool, 5) &&
                  readText(json, "region", line.region, pool, 6) && readText(json, "country", line.country, pool, 7) &&
                  readInt(json, "type", line.type) && readInt(json, "endTime", line.endTime) &&
                  readText(json, "feature", line.feature, pool, 8) && readInt(json, "status", line.status);
  if (!ok) return std::nullopt;
  return line;
}

nlohmann::ordered_json LineInfo::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  put(json, "cbiId", cbiId);
  put(json, "customerId", customerId);
  put(json, "ip", ip);
  put(json, "port", port);
  put(json, "account", account);
  put(json, "password", password);
  put(json, "addressStr", addressStr);
  put(json, "addressStrTraditional", addressStrTraditional);
  put(json, "addressStrEnglish", addressStrEnglish);
  put(json, "region", region);
  put(json, "country", country);
  put(json, "type", type);
  put(json, "endTime", endTime);
  put(json, "feature", feature);
  put(json, "status", status);
  return json;
}

QString LineInfo::typeLabel() const {
  if (!type) return {};
  const auto kind = ipTypeFromValue(*type);
  return kind ? ipTypeLabel(*kind) : QString();
}

namespace {
constexpr std::int64_t kLineDateRangeMs = 8'640'000'000'000'000;
constexpr std::int64_t kLineMaxPort = 65535;
}  // namespace

bool LineInfo::hasUsablePort() const { return port && *port >= 1 && *port <= kLineMaxPort; }

bool LineInfo::hasUsableEnd() const { return endTime && *endTime >= -kLineDateRangeMs && *endTime <= kLineDateRangeMs; }

bool LineInfo::inForceAt(std::int64_t nowMs) const { return !hasUsableEnd() || *endTime > nowMs; }

std::optional<QString> LineInfo::unconnectableReason() const {
  if (!ip || ip->trimmed().isEmpty()) return QStringLiteral("该线路缺少地址，无法连接");
  if (!hasUsablePort()) return QStringLiteral("该线路端口无效，无法连接");
  if (!hasUsableEnd()) return QStringLiteral("该线路缺少有效的到期时间，无法连接");
  return std::nullopt;
}

QString LineInfo::addressText() const {
  if (!ip || ip->isEmpty()) return QStringLiteral("无地址");
  return hasUsablePort() ? *ip + QLatin1Char(':') + QString::number(*port) : *ip;
}

namespace {

// The fifteen keys in the record's order; a field is its place here.
constexpr std::string_view kKeys[] = {"cbiId",   "customerId", "ip",          "port",
                                      "account", "password",   "addressStr",  "addressStrTraditional",
                                      "addressStrEnglish", "region", "country", "type",
                                      "endTime", "feature",    "status"};
// The text pool's field of each text field (as fromJson shares them), -1 for the integers.
constexpr int kPoolField[] = {-1, -1, 0, -1, 1, 2, 3, 4, 5, 6, 7, -1, -1, 8, -1};

int fieldOf(std::string_view key) {
  for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i)
    if (kKeys[i] == key) return i;
  return -1;
}

std::optional<std::int64_t>* intField(LineInfo& line, int field) {
  switch (field) {
    case 0: return &line.cbiId;
    case 1: return &line.customerId;
    case 3: return &line.port;
    case 11: return &line.type;
    case 12: return &line.endTime;
    case 14: return &line.status;
    default: return nullptr;
  }
}

std::optional<QString>* textField(LineInfo& line, int field) {
  switch (field) {
    case 2: return &line.ip;
    case 4: return &line.account;
    case 5: return &line.password;
    case 6: return &line.addressStr;
    case 7: return &line.addressStrTraditional;
    case 8: return &line.addressStrEnglish;
    case 9: return &line.region;
    case 10: return &line.country;
    case 13: return &line.feature;
    default: return nullptr;
  }
}

}  // namespace

void LineBuilder::begin() {
  _line = LineInfo();
  _wrong = 0;
}

void LineBuilder::set(int field, bool wrong) {
  if (wrong) _wrong |= 1U << field;
  else _wrong &= ~(1U << field);
}

void LineBuilder::null(std::string_view key) {
  const int field = fieldOf(key);
  if (field < 0) return;
  if (auto* number = intField(_line, field)) number->reset();
  if (auto* text = textField(_line, field)) text->reset();
  set(field, false);
}

void LineBuilder::integer(std::string_view key, std::int64_t value) {
  const int field = fieldOf(key);
  if (field < 0) return;
  auto* number = intField(_line, field);
  if (number) *number = value;
  set(field, !number);
}

void LineBuilder::unsignedInteger(std::string_view key, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return other(key);
  integer(key, static_cast<std::int64_t>(value));
}

void LineBuilder::text(std::string_view key, const std::string& utf8) {
  const int field = fieldOf(key);
  if (field < 0) return;
  auto* text = textField(_line, field);
  if (text) *text = _pool ? _pool->text(static_cast<std::size_t>(kPoolField[field]), utf8) : QString::fromStdString(utf8);
  set(field, !text);
}

void LineBuilder::other(std::string_view key) {
  const int field = fieldOf(key);
  if (field >= 0) set(field, true);
}

LinePtr LineBuilder::finish() {
  if (_wrong != 0) return nullptr;
  return std::make_shared<const LineInfo>(std::move(_line));
}

LinePtr makeLine(const nlohmann::json& json, TextPool* pool) {
  auto line = LineInfo::fromJson(json, pool);
  if (!line) return nullptr;
  return std::make_shared<const LineInfo>(std::move(*line));
}

}  // namespace mirel
