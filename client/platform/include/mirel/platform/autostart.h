#pragma once
// Starting the client when the user logs in: the per-user Run key on Windows, an XDG
// autostart entry on Linux. Only the entry under `name` is ever touched, and it is removed
// only while it still starts `program` (someone else's entry under that name is left alone).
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
  foreign,  // an entry that is not ours holds the name; it was left as it is
  failed,
};

// `name`: the Run value's name / the desktop file's base name (plain ASCII, no separators).
// `program`: the absolute path of the program to start.
[[nodiscard]] AutostartState autostartState(const std::string& name, const std::filesystem::path& program);
[[nodiscard]] inline bool isAutostartOn(const std::string& name, const std::filesystem::path& program) {
  return autostartState(name, program) == AutostartState::on;
}
// Adds (or rewrites) our entry. An entry that is already ours counts as done.
[[nodiscard]] AutostartResult enableAutostart(const std::string& name, const std::filesystem::path& program);
// Removes our entry; nothing there counts as done.
[[nodiscard]] AutostartResult disableAutostart(const std::string& name, const std::filesystem::path& program);

// The Linux entry's Exec value for `program` (quoted and escaped for a desktop file);
// empty when the path cannot be written there (control characters).
[[nodiscard]] std::string desktopExecValue(const std::filesystem::path& program);

}  // namespace mirel::platform
