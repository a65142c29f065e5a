#include "common/ensure_folder.h"

#include <mutex>
#include <system_error>

#include "mirel/platform/folders.h"

namespace mirel::platform::detail {

std::filesystem::path ensureFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!std::filesystem::is_directory(folder, ec)) return {};
  return folder;
}

namespace {
std::mutex testRootLock;
std::filesystem::path& testRoot() {
  static std::filesystem::path root;
  return root;
}
}  // namespace

// Read from the thread that writes the tunnel's file as well: behind a lock.
std::filesystem::path dataRootForTests() {
  const std::lock_guard lock(testRootLock);
  return testRoot();
}

}  // namespace mirel::platform::detail

namespace mirel::platform {

void setDataRootForTests(const std::filesystem::path& root) {
  const std::lock_guard lock(detail::testRootLock);
  detail::testRoot() = root;
}

}  // namespace mirel::platform
