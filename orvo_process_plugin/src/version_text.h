#pragma once
// The text of "getPlatformVersion" from the system's version verification, apart from the
// system so that it can be checked exactly.
#include <functional>
#include <string>

namespace orvo_process_plugin {

// Whether the running system is at least major.minor (service pack 0), as the system's
// version verification answers it.
using VersionAtLeast = std::function<bool(unsigned major, unsigned minor)>;

// "Windows " followed by "10+", "8", "7" or nothing: asks for 10.0, then 6.2, then 6.1, and
// stops at the first yes.
[[nodiscard]] std::string windowsVersionText(const VersionAtLeast& atLeast);

}  // namespace orvo_process_plugin
