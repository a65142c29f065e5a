#pragma once
// The product version a program file carries: a VERSIONINFO resource on Windows, the
// ".mirel_version" ELF section on Linux (see mirel_embed_product_version in CMake).
#include <filesystem>
#include <string>

namespace mirel::platform {

// The product version of the running program file; "" when it has none.
[[nodiscard]] std::string programProductVersion();

// The product version carried by `file`; "" when it has none or is not a program file.
[[nodiscard]] std::string productVersionOfFile(const std::filesystem::path& file);

}  // namespace mirel::platform
