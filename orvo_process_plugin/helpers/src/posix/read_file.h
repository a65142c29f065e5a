#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo_process_plugin::helpers::posix {

// The whole content of a regular file, or nothing when it cannot be read (missing,
// a folder, no permission, a read error). Never throws: iostreams throw on some read
// errors (a folder), and nothing may escape into the plugin's dispatch.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> readWholeFile(const std::string& path);

}  // namespace orvo_process_plugin::helpers::posix
