#pragma once
// Work the plugin does itself, without the redirection library: process lookup, a
// program's icon written as an icon file, and shortcut resolution. Strings are UTF-8.
// Windows uses the system's own facilities; Linux has equivalents with the same contract.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvo_process_plugin::helpers {

// Whether the whole text matches ".*\.lnk" (case-sensitive).
[[nodiscard]] bool isShortcutPath(const std::string& path);

// The "getRealPath" method: the path unchanged when it is not a shortcut; otherwise the
// shortcut's target ("" when resolving failed), printing the result lines.
[[nodiscard]] std::string getRealPath(const std::string& linkFilePath);

// The "saveWinIcon" method: writes the 128-pixel icon of a program (or of a shortcut's
// target) as an icon file. 0 when written, -1 when not.
[[nodiscard]] std::int32_t saveWinIcon(const std::string& iconFilePath, const std::string& imgFilePath);

// Ids of the processes whose executable file name equals `name` exactly, plus their
// direct children: ascending, without duplicates; empty when none.
[[nodiscard]] std::vector<std::int32_t> findProcessIds(const std::string& name);

// The "getPidsByNames" method: one entry per listed name that matched, in list order,
// a name listed twice giving one entry.
[[nodiscard]] std::vector<std::pair<std::string, std::vector<std::int32_t>>> getPidsByNames(
    const std::vector<std::string>& names);

}  // namespace orvo_process_plugin::helpers
