// Parts of the helpers that are the same on every system.
#include <algorithm>
#include <string_view>

#include "orvo_process_plugin/helpers.h"

namespace orvo_process_plugin::helpers {

bool isShortcutPath(const std::string& path) {
  // The language of ".*\.lnk" (ECMAScript, whole text, case-sensitive), matched by hand in
  // one pass: a regex engine recurses once per character and overflows the stack on long
  // paths. The pattern's "." takes any character but a line terminator, which for the
  // bytes of a UTF-8 text means any byte but '\n' and '\r'; ".lnk" contains neither.
  constexpr std::string_view kSuffix = ".lnk";
  const std::string_view text(path);
  return text.ends_with(kSuffix) && text.find_first_of("\r\n") == std::string_view::npos;
}

std::vector<std::pair<std::string, std::vector<std::int32_t>>> getPidsByNames(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::vector<std::int32_t>>> result;
  for (const auto& name : names) {
    const bool seen = std::any_of(result.begin(), result.end(), [&](const auto& e) { return e.first == name; });
    if (seen) continue;  // the first entry for a name stays
    auto ids = findProcessIds(name);
    if (!ids.empty()) result.emplace_back(name, std::move(ids));
  }
  return result;
}

}  // namespace orvo_process_plugin::helpers
