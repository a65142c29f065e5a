/*
 * Reads typed values out of a method's argument map. The map is held by pointer, not copied, so
 * the Value given to the constructor must outlive this object. A getter that meets a wrong type
 * records the problem through refuse() and still returns a usable value, which lets a method read
 * all its arguments in a row and check ok() once before acting on them.
 */
#include "arguments.h"

namespace orvo_process_plugin {

using plugin_host::Value;

Arguments::Arguments(const Value& arguments) {
  if (arguments.isNull()) return;
  map_ = arguments.get<plugin_host::Map>();
  if (!map_) error_ = std::string("arguments must be a map, got ") + arguments.typeName();
}

// Without a map, whether the arguments were null or refused, each key counts as absent and the
// getters return their defaults.
const Value* Arguments::lookup(std::string_view key) const { return map_ ? map_->find(key) : nullptr; }

void Arguments::refuse(std::string_view key, const char* expected, const Value& got) {
  // Later problems are dropped, so the order in which a method reads its arguments decides which
  // one is reported.
  if (!error_.empty()) return;
  error_ = "argument \"" + std::string(key) + "\" must be " + expected + ", got " + got.typeName();
}

std::int32_t Arguments::integer(std::string_view key, std::int32_t fallback) {
  const Value* v = lookup(key);
  if (!v) return fallback;
  if (const auto* i = v->get<std::int32_t>()) return *i;
  refuse(key, "a 32-bit integer", *v);
  return fallback;
}

std::string Arguments::text(std::string_view key, std::string fallback) {
  const Value* v = lookup(key);
  if (!v) return fallback;
  if (const auto* s = v->get<std::string>()) return *s;
  refuse(key, "a string", *v);
  return fallback;
}

bool Arguments::flag(std::string_view key, bool fallback) {
  const Value* v = lookup(key);
  if (!v) return fallback;
  if (const auto* b = v->get<bool>()) return *b;
  refuse(key, "a boolean", *v);
  return fallback;
}

std::vector<std::string> Arguments::texts(std::string_view key) {
  const Value* v = lookup(key);
  if (!v) return {};
  const auto* list = v->get<plugin_host::List>();
  if (!list) {
    refuse(key, "a list of strings", *v);
    return {};
  }
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const auto& element : *list) {
    const auto* s = element.get<std::string>();
    if (!s) {
      // One wrong element voids the whole list, and the message gives that element's type: ["a",
      // true] yields an empty list and an error about the boolean.
      refuse(key, "a list of strings", element);
      return {};
    }
    out.push_back(*s);
  }
  return out;
}

}  // namespace orvo_process_plugin
