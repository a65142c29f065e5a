#include "common/ensure_folder.h"

#include <system_error>

namespace mirel::platform::detail {

std::filesystem::path ensureFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!std::filesystem::is_directory(folder, ec)) return {};
  return folder;
}

}  // namespace mirel::platform::detail
