#pragma once
// Reads a method's arguments: a present key must have the method's type, an absent key takes
// the method's default. Null arguments mean "all defaults"; anything else that is not a map
// is refused. The first problem is kept, naming the key, so the method can answer with it
// before anything is called.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_host/value.h"

namespace orvo_process_plugin {

class Arguments {
 public:
  explicit Arguments(const plugin_host::Value& arguments);

  std::int32_t integer(std::string_view key, std::int32_t fallback);
  std::string text(std::string_view key, std::string fallback);
  bool flag(std::string_view key, bool fallback);
  std::vector<std::string> texts(std::string_view key);  // a list whose elements are all strings

  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  const plugin_host::Value* lookup(std::string_view key) const;
  void refuse(std::string_view key, const char* expected, const plugin_host::Value& got);

  const plugin_host::Map* map_ = nullptr;
  std::string error_;
};

}  // namespace orvo_process_plugin
