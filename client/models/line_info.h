#pragma once
// One purchased proxy line. Records are immutable once built and shared by reference
// (LinePtr) between the line list, the chosen line and the acceleration service; "the same
// record" means the same pointer, not equal fields.
#include <QList>
#include <QMetaType>
#include <QString>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mirel {

// The kinds of line, in declaration order. Their values are the line's "type" and are not
// in declaration order.
enum class IpType { standard, premium, dataCenter };

inline constexpr IpType kIpTypes[] = {IpType::standard, IpType::premium, IpType::dataCenter};

[[nodiscard]] std::int64_t ipTypeValue(IpType type);
[[nodiscard]] QString ipTypeLabel(IpType type);
// The first kind (in declaration order) whose value is `value`; nullopt for an unknown kind.
[[nodiscard]] std::optional<IpType> ipTypeFromValue(std::int64_t value);

// Lets the records of one list share the texts they have in common (the account's user name,
// places, regions): a hundred thousand records would otherwise hold as many copies of each.
// Each text field keeps at most kMaxTexts distinct values, so that a field whose values are
// all different (the feature) costs a bounded table while the list is decoded. One pool
// serves one thread.
class TextPool {
 public:
  static constexpr std::size_t kFields = 9;
  static constexpr std::size_t kMaxTexts = 1024;
  // The text of `utf8`, shared with an equal one met before in the same field when there was one.
  [[nodiscard]] QString text(std::size_t field, const std::string& utf8);
  // The same for the packed fields a record carries without looking at them.
  [[nodiscard]] QByteArray carried(const std::string& packed);

 private:
  std::array<std::unordered_map<std::string, QString>, kFields> _fields;
  std::unordered_map<std::string, QByteArray> _carried;
};

struct LineInfo {
  // What is shown, searched or needed to connect, decoded.
  std::optional<std::int64_t> cbiId;
  std::optional<QString> ip;
  std::optional<std::int64_t> port;
  std::optional<QString> account;
  std::optional<QString> password;
  std::optional<QString> addressStr;
  std::optional<std::int64_t> type;
  std::optional<std::int64_t> endTime;  // ms since the epoch (UTC)
  std::optional<QString> feature;

  // What the record only carries (into the store), packed into one block that lists of the
  // same places share, and read back when asked.
  [[nodiscard]] std::optional<std::int64_t> customerId() const;
  [[nodiscard]] std::optional<QString> addressStrTraditional() const;
  [[nodiscard]] std::optional<QString> addressStrEnglish() const;
  [[nodiscard]] std::optional<QString> region() const;
  [[nodiscard]] std::optional<QString> country() const;
  [[nodiscard]] std::optional<std::int64_t> status() const;

  // Strict decoding: a missing key or null leaves the field absent; an integer field takes
  // only a JSON integer that fits in 64 signed bits, a text field only a JSON string. Any
  // other value, or a `json` that is not an object, gives nullopt (no partial record).
  // With a `pool`, equal texts are shared with the records decoded before through it.
  [[nodiscard]] static std::optional<LineInfo> fromJson(const nlohmann::json& json, TextPool* pool = nullptr);
  // All fifteen keys in their fixed order; absent fields are null.
  [[nodiscard]] nlohmann::ordered_json toJson() const;
  // The kind's label; empty for a kind that has none (the row still renders).
  [[nodiscard]] QString typeLabel() const;

  // A port a connection can be made to: 1 to 65535.
  [[nodiscard]] bool hasUsablePort() const;
  // An expiry that a date can show (no more than 8.64e15 ms from the epoch).
  [[nodiscard]] bool hasUsableEnd() const;
  // In force at `nowMs`: its expiry lies after it. A line without a usable expiry stays
  // listed (marked as one that cannot be connected) rather than vanishing unexplained.
  [[nodiscard]] bool inForceAt(std::int64_t nowMs) const;
  // Why no connection can be made with this line (no address, no usable port, no usable
  // expiry), in words for the user; nullopt when one can.
  [[nodiscard]] std::optional<QString> unconnectableReason() const;
  // The address as a row shows it: the host, then ":" and the port when the port is usable;
  // "无地址" alone for a line without a host.
  [[nodiscard]] QString addressText() const;

  bool operator==(const LineInfo&) const = default;

 private:
  friend class LineBuilder;
  // The carried fields that are present, in the record's order: a byte naming the field, then
  // 8 bytes of an integer or 4 bytes of length and the UTF-8 text. Equal fields pack equally.
  QByteArray _carried;
};

using LinePtr = std::shared_ptr<const LineInfo>;
using LineList = QList<LinePtr>;

// Builds one record member by member, as a streaming parser meets them, by the rules of
// LineInfo::fromJson: the record of a body's object without a document of it. A key met
// again replaces what it gave before, as it does in a document.
class LineBuilder {
 public:

  explicit LineBuilder(TextPool* pool = nullptr) : _pool(pool) {}
  void begin();
  void null(std::string_view key);
  void integer(std::string_view key, std::int64_t value);
  void unsignedInteger(std::string_view key, std::uint64_t value);
  void text(std::string_view key, const std::string& utf8);
  // A value of any other kind (true or false, a real number, an object, a list).
  void other(std::string_view key);
  // The record; nullopt (nullptr) when a member had the wrong type.
  [[nodiscard]] std::optional<LineInfo> record();
  [[nodiscard]] LinePtr finish();

 private:
  void set(int field, bool wrong);
  TextPool* _pool;
  LineInfo _line;
  std::uint32_t _wrong = 0;  // one bit per field whose last value had the wrong type
  // The carried fields until the record is done (reused from record to record).
  std::array<std::optional<std::int64_t>, 2> _carriedNumbers;
  std::array<std::optional<std::string>, 4> _carriedTexts;
  std::string _packed;
};

// Decodes into a shared immutable record; nullptr when fromJson fails.
[[nodiscard]] LinePtr makeLine(const nlohmann::json& json, TextPool* pool = nullptr);

}  // namespace mirel

// Declared once here: the line list, the main controller and the acceleration service all
// carry records in signals.
Q_DECLARE_METATYPE(mirel::LinePtr)
