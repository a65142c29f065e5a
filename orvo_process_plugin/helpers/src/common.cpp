// Parts of the helpers that are the same on every system.
#include <string_view>
#include <unordered_set>

#include "orvo_process_plugin/helpers.h"
#include "process_match.h"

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

std::vector<std::int32_t> findProcessIds(const std::string& name) { return std::move(findProcessIdsOf({name}).front()); }

std::vector<std::pair<std::string, std::vector<std::int32_t>>> getPidsByNames(const std::vector<std::string>& names) {
  // Each name once, at its first place; the first entry for a name is the one that stays.
  std::vector<std::string> distinct;
  std::unordered_set<std::string_view> seen;
  for (const auto& name : names) {
    if (seen.insert(name).second) distinct.push_back(name);
  }
  std::vector<std::pair<std::string, std::vector<std::int32_t>>> result;
  if (distinct.empty()) return result;
  auto ids = findProcessIdsOf(distinct);
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (!ids[i].empty()) result.emplace_back(std::move(distinct[i]), std::move(ids[i]));
  }
  return result;
}

}  // namespace orvo_process_plugin::helpers
