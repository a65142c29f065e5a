#pragma once
// Starting the client when the user logs in: the per-user Run key on Windows, an XDG
// autostart entry on Linux. Only the entry under `name` is ever touched. Turning it on
// writes `program` there whatever the entry held (an older installation's path); it is
// removed only while it still starts `program` (anything else under that name is left).
#include <filesystem>
#include <string>

namespace mirel::platform {

enum class AutostartState {
  off,      // no entry under the name
  on,       // an entry under the name that starts `program`
  foreign,  // an entry under the name that is not ours (another program, a link, unreadable)
};

enum class AutostartResult {
  done,
  foreign,  // (removal) an entry that is not ours holds the name; it was left as it is
  failed,
};

// `name`: the Run value's name / the desktop file's base name (plain ASCII, no separators).
// `program`: the absolute path of the program to start.
[[nodiscard]] AutostartState autostartState(const std::string& name, const std::filesystem::path& program);
[[nodiscard]] inline bool isAutostartOn(const std::string& name, const std::filesystem::path& program) {
  return autostartState(name, program) == AutostartState::on;
}
// Adds our entry, replacing whatever the name held. An entry that is already ours counts
// as done; `foreign` is never the answer.
[[nodiscard]] AutostartResult enableAutostart(const std::string& name, const std::filesystem::path& program);
// Removes our entry; nothing there counts as done.
[[nodiscard]] AutostartResult disableAutostart(const std::string& name, const std::filesystem::path& program);

// The Linux entry's Exec value for `program` (quoted and escaped for a desktop file);
// empty when the path cannot be written there (control characters).
[[nodiscard]] std::string desktopExecValue(const std::filesystem::path& program);

}  // namespace mirel::platform
