// Parts of the helpers that are the same on every system.
#include <algorithm>
#include <regex>

#include "orvo_process_plugin/helpers.h"

namespace orvo_process_plugin::helpers {

bool isShortcutPath(const std::string& path) {
  // ECMAScript grammar, whole-text match, case-sensitive: "x.LNK" is not a shortcut.
  static const std::regex kShortcut(R"(.*\.lnk)", std::regex::ECMAScript);
  return std::regex_match(path, kShortcut);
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
