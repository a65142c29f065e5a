#pragma once
// The value type that crosses a message channel. Everything that travels is copied into
// one of these; nothing is shared between the caller and a plugin.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plugin_host {

class Value;
struct MapEntry;

using List = std::vector<Value>;

// A map that keeps its entries in insertion order (the order also travels on the wire).
// Keys may be any value; methods look string keys up.
class Map {
 public:
  // Declared here and defaulted below, where MapEntry is complete.
  Map();
  Map(const Map& other);
  Map(Map&& other) noexcept;
  Map& operator=(const Map& other);
  Map& operator=(Map&& other) noexcept;
  ~Map();
  Map(std::initializer_list<MapEntry> entries);

  // Replaces the value of an existing equal key in place, or appends a new entry.
  void set(Value key, Value value);
  // Appends without looking for an equal key (used by the decoder; the first match wins).
  void append(Value key, Value value);

  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] const Value* findKey(const Value& key) const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] const std::vector<MapEntry>& entries() const { return entries_; }
  void reserve(std::size_t n);

  friend bool operator==(const Map& a, const Map& b);

 private:
  std::vector<MapEntry> entries_;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                               std::vector<std::uint8_t>, std::vector<std::int32_t>,
                               std::vector<std::int64_t>, std::vector<double>, List, Map>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : storage_(b) {}
  Value(std::int32_t i) : storage_(i) {}
  Value(std::int64_t i) : storage_(i) {}
  Value(double d) : storage_(d) {}
  Value(const char* s) : storage_(std::string(s)) {}
  Value(std::string s) : storage_(std::move(s)) {}
  Value(std::string_view s) : storage_(std::string(s)) {}
  Value(std::vector<std::uint8_t> v) : storage_(std::move(v)) {}
  Value(std::vector<std::int32_t> v) : storage_(std::move(v)) {}
  Value(std::vector<std::int64_t> v) : storage_(std::move(v)) {}
  Value(std::vector<double> v) : storage_(std::move(v)) {}
  Value(List v) : storage_(std::move(v)) {}
  Value(Map m) : storage_(std::move(m)) {}

  [[nodiscard]] bool isNull() const { return std::holds_alternative<std::monostate>(storage_); }
  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(storage_);
  }
  // Null when the value holds another type.
  template <class T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&storage_);
  }
  [[nodiscard]] const Storage& storage() const { return storage_; }
  // Short name of the held type, for error messages.
  [[nodiscard]] const char* typeName() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage storage_;
};

struct MapEntry {
  Value key;
  Value value;
};

// Defined here, where MapEntry is complete.
inline Map::Map() = default;
inline Map::Map(const Map& other) = default;
inline Map::Map(Map&& other) noexcept = default;
inline Map& Map::operator=(const Map& other) = default;
inline Map& Map::operator=(Map&& other) noexcept = default;
inline Map::~Map() = default;
inline std::size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline void Map::reserve(std::size_t n) { entries_.reserve(n); }

}  // namespace plugin_host
