#include "models/line_info.h"

#include <cstring>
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

// Searches through ipTypeValue, so the numbers stand in one place only: 6 gives premium, 7 gives
// nullopt.
std::optional<IpType> ipTypeFromValue(std::int64_t value) {
  for (IpType type : kIpTypes) {
    if (ipTypeValue(type) == value) return type;
  }
  return std::nullopt;
}

namespace {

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
  // at() throws for an index of kFields or more.
  auto& texts = _fields.at(field);
  const auto it = texts.find(utf8);
  if (it != texts.end()) return it->second;
  QString text = QString::fromStdString(utf8);
  // A full table still serves the texts it holds; a 1025th distinct text is returned unshared and
  // not remembered.
  if (texts.size() < kMaxTexts) texts.emplace(utf8, text);
  return text;
}

QByteArray TextPool::carried(const std::string& packed) {
  const auto it = _carried.find(packed);
  if (it != _carried.end()) return it->second;
  QByteArray bytes(packed.data(), static_cast<qsizetype>(packed.size()));
  if (_carried.size() < kMaxTexts) _carried.emplace(packed, bytes);
  return bytes;
}

std::optional<LineInfo> LineInfo::fromJson(const nlohmann::json& json, TextPool* pool) {
  if (!json.is_object()) return std::nullopt;
  LineBuilder builder(pool);
  builder.begin();
  for (const auto& [key, value] : json.items()) {
    if (value.is_null()) builder.null(key);
    else if (value.is_number_unsigned()) builder.unsignedInteger(key, value.get<std::uint64_t>());
    else if (value.is_number_integer()) builder.integer(key, value.get<std::int64_t>());
    else if (value.is_string()) builder.text(key, value.get_ref<const std::string&>());
    else builder.other(key);
  }
  return builder.record();
}

nlohmann::ordered_json LineInfo::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  put(json, "cbiId", cbiId);
  put(json, "customerId", customerId());
  put(json, "ip", ip);
  put(json, "port", port);
  put(json, "account", account);
  put(json, "password", password);
  put(json, "addressStr", addressStr);
  put(json, "addressStrTraditional", addressStrTraditional());
  put(json, "addressStrEnglish", addressStrEnglish());
  put(json, "region", region());
  put(json, "country", country());
  put(json, "type", type);
  put(json, "endTime", endTime);
  put(json, "feature", feature);
  put(json, "status", status());
  return json;
}

QString LineInfo::typeLabel() const {
  if (!type) return {};
  // An unknown type is kept in the record and written back by toJson; only its label is empty.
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
    case 3: return &line.port;
    case 11: return &line.type;
    case 12: return &line.endTime;
    default: return nullptr;
  }
}

std::optional<QString>* textField(LineInfo& line, int field) {
  switch (field) {
    case 2: return &line.ip;
    case 4: return &line.account;
    case 5: return &line.password;
    case 6: return &line.addressStr;
    case 13: return &line.feature;
    default: return nullptr;
  }
}

// The carried fields: integers customerId and status, texts addressStrTraditional,
// addressStrEnglish, region and country; their slots in the builder, -1 for the others.
constexpr int kCarriedNumber[] = {-1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1};
constexpr int kCarriedText[] = {-1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, -1, -1, -1, -1};

// Finds `field` in a packed block: the integer or text that follows its byte.
std::optional<std::int64_t> carriedNumber(const QByteArray& packed, int field) {
  qsizetype at = 0;
  while (at < packed.size()) {
    const int id = static_cast<unsigned char>(packed[at++]);
    if (kCarriedNumber[id] >= 0) {
      if (id == field) {
        std::int64_t value = 0;
        std::memcpy(&value, packed.constData() + at, sizeof value);
        return value;
      }
      at += static_cast<qsizetype>(sizeof(std::int64_t));
    } else {
      std::uint32_t length = 0;
      std::memcpy(&length, packed.constData() + at, sizeof length);
      at += static_cast<qsizetype>(sizeof length) + static_cast<qsizetype>(length);
    }
  }
  return std::nullopt;
}

std::optional<QString> carriedText(const QByteArray& packed, int field) {
  qsizetype at = 0;
  while (at < packed.size()) {
    const int id = static_cast<unsigned char>(packed[at++]);
    if (kCarriedNumber[id] >= 0) {
      at += static_cast<qsizetype>(sizeof(std::int64_t));
      continue;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, packed.constData() + at, sizeof length);
    at += static_cast<qsizetype>(sizeof length);
    if (id == field) return QString::fromUtf8(packed.constData() + at, static_cast<qsizetype>(length));
    at += static_cast<qsizetype>(length);
  }
  return std::nullopt;
}

}  // namespace

void LineBuilder::begin() {
  _line = LineInfo();
  _wrong = 0;
  for (auto& number : _carriedNumbers) number.reset();
  for (auto& text : _carriedTexts) text.reset();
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
  if (kCarriedNumber[field] >= 0) _carriedNumbers[static_cast<std::size_t>(kCarriedNumber[field])].reset();
  if (kCarriedText[field] >= 0) _carriedTexts[static_cast<std::size_t>(kCarriedText[field])].reset();
  set(field, false);
}

void LineBuilder::integer(std::string_view key, std::int64_t value) {
  const int field = fieldOf(key);
  if (field < 0) return;
  if (auto* number = intField(_line, field)) {
    *number = value;
  } else if (kCarriedNumber[field] >= 0) {
    _carriedNumbers[static_cast<std::size_t>(kCarriedNumber[field])] = value;
  } else {
    return set(field, true);
  }
  set(field, false);
}

void LineBuilder::unsignedInteger(std::string_view key, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return other(key);
  integer(key, static_cast<std::int64_t>(value));
}

void LineBuilder::text(std::string_view key, const std::string& utf8) {
  const int field = fieldOf(key);
  if (field < 0) return;
  if (auto* text = textField(_line, field)) {
    *text = _pool ? _pool->text(static_cast<std::size_t>(kPoolField[field]), utf8) : QString::fromStdString(utf8);
  } else if (kCarriedText[field] >= 0) {
    _carriedTexts[static_cast<std::size_t>(kCarriedText[field])] = utf8;
  } else {
    return set(field, true);
  }
  set(field, false);
}

void LineBuilder::other(std::string_view key) {
  const int field = fieldOf(key);
  if (field >= 0) set(field, true);
}

std::optional<LineInfo> LineBuilder::record() {
  if (_wrong != 0) return std::nullopt;
  _packed.clear();
  for (int field = 0; field < static_cast<int>(std::size(kKeys)); ++field) {
    if (kCarriedNumber[field] >= 0) {
      const auto& number = _carriedNumbers[static_cast<std::size_t>(kCarriedNumber[field])];
      if (!number) continue;
      _packed += static_cast<char>(field);
      _packed.append(reinterpret_cast<const char*>(&*number), sizeof(std::int64_t));
    } else if (kCarriedText[field] >= 0) {
      const auto& text = _carriedTexts[static_cast<std::size_t>(kCarriedText[field])];
      if (!text) continue;
      const auto length = static_cast<std::uint32_t>(text->size());
      _packed += static_cast<char>(field);
      _packed.append(reinterpret_cast<const char*>(&length), sizeof length);
      _packed += *text;
    }
  }
  if (!_packed.empty())
    _line._carried = _pool ? _pool->carried(_packed) : QByteArray(_packed.data(), static_cast<qsizetype>(_packed.size()));
  return std::move(_line);
}

LinePtr LineBuilder::finish() {
  auto line = record();
  if (!line) return nullptr;
  return std::make_shared<const LineInfo>(std::move(*line));
}

std::optional<std::int64_t> LineInfo::customerId() const { return carriedNumber(_carried, 1); }
std::optional<QString> LineInfo::addressStrTraditional() const { return carriedText(_carried, 7); }
std::optional<QString> LineInfo::addressStrEnglish() const { return carriedText(_carried, 8); }
std::optional<QString> LineInfo::region() const { return carriedText(_carried, 9); }
std::optional<QString> LineInfo::country() const { return carriedText(_carried, 10); }
std::optional<std::int64_t> LineInfo::status() const { return carriedNumber(_carried, 14); }

LinePtr makeLine(const nlohmann::json& json, TextPool* pool) {
  auto line = LineInfo::fromJson(json, pool);
  if (!line) return nullptr;
  return std::make_shared<const LineInfo>(std::move(*line));
}

}  // namespace mirel
