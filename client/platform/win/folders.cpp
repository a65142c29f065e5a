/*
 * Locates the user's documents folder and the client's own data folder, passing each through
 * ensureFolder. A root from dataRootForTests takes precedence over the roaming folder.
 */
#include "mirel/platform/folders.h"

#include "common/ensure_folder.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>

namespace mirel::platform {
namespace {

using detail::ensureFolder;

std::filesystem::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  std::filesystem::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &raw)) && raw) folder = raw;
  // The buffer has to be freed whether or not the call succeeded; null is accepted.
  CoTaskMemFree(raw);
  return folder;
}

}  // namespace

std::filesystem::path documentsFolder() { return ensureFolder(knownFolder(FOLDERID_Documents)); }

std::filesystem::path applicationSupportFolder() {
  auto roaming = detail::dataRootForTests();
  if (roaming.empty()) roaming = knownFolder(FOLDERID_RoamingAppData);
  // Appending to an empty root would give a path relative to the current directory.
  if (roaming.empty()) return {};
  return ensureFolder(roaming / L"MirelManager");
}

}  // namespace mirel::platform
