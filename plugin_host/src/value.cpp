/*
 * Implements an insertion-ordered map and equality for dynamically typed values. Map finds a key
 * by walking its entries from the front. Map equality and Value equality call each other, which is
 * how nested data gets compared.
 */
#include "plugin_host/value.h"

namespace plugin_host {

Map::Map(std::initializer_list<MapEntry> entries) {
  for (const auto& e : entries) set(e.key, e.value);
}

void Map::set(Value key, Value value) {
  for (auto& e : entries_) {
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  entries_.push_back(MapEntry{std::move(key), std::move(value)});
}

// Skips the search that set does, so a duplicate key can get in; find then returns the earlier
// entry.
void Map::append(Value key, Value value) { entries_.push_back(MapEntry{std::move(key), std::move(value)}); }

const Value* Map::find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (const auto* s = e.key.get<std::string>(); s && *s == key) return &e.value;
  }
  return nullptr;
}

const Value* Map::findKey(const Value& key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// Order counts: the same entries inserted in another order compare unequal.
bool operator==(const Map& a, const Map& b) {
  if (a.entries_.size() != b.entries_.size()) return false;
  for (std::size_t i = 0; i < a.entries_.size(); ++i) {
    if (!(a.entries_[i].key == b.entries_[i].key) || !(a.entries_[i].value == b.entries_[i].value)) return false;
  }
  return true;
}

bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

const char* Value::typeName() const {
  // Indexed by the active alternative of the storage, so the names must stay in its order.
  static constexpr const char* kNames[] = {"null",       "bool",        "int32",      "int64",
                                           "double",     "string",      "uint8 list", "int32 list",
                                           "int64 list", "double list", "list",       "map"};
  return kNames[storage_.index()];
}

}  // namespace plugin_host
