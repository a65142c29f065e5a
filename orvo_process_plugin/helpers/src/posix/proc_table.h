#pragma once
// The running processes as Linux's /proc shows them, for the process lookup.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo_process_plugin::helpers::posix {

struct ProcessEntry {
  std::int32_t pid = 0;
  std::int32_t parentPid = 0;
  std::string exeName;  // file name alone, without directory
};

// The parent id from the text of /proc/PID/stat. The command name in it is in
// parentheses and may itself hold spaces and parentheses, so the fields are read after
// the last ')'. Nothing when the text is malformed.
[[nodiscard]] std::optional<std::int32_t> parentFromStat(std::string_view stat);

// The executable's file name from a readlink of /proc/PID/exe: its last path component,
// without the " (deleted)" mark the kernel adds once the file was removed.
[[nodiscard]] std::string exeNameFromLink(std::string_view link);

// Every process readable under `procRoot` (normally "/proc"), in directory order.
[[nodiscard]] std::vector<ProcessEntry> readProcesses(const std::string& procRoot = "/proc");

}  // namespace orvo_process_plugin::helpers::posix
