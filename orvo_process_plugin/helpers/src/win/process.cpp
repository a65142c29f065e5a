#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <set>

#include "orvo_process_plugin/helpers.h"
#include "text.h"

namespace orvo_process_plugin::helpers {
namespace {

static_assert(sizeof(PROCESSENTRY32W) == 568, "the snapshot entry size the system expects on 64-bit Windows");

std::vector<PROCESSENTRY32W> snapshotProcesses() {
  std::vector<PROCESSENTRY32W> entries;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    entries.push_back(entry);
  }
  CloseHandle(snap);
  return entries;
}

}  // namespace

std::vector<std::int32_t> findProcessIds(const std::string& name) {
  const auto entries = snapshotProcesses();
  const std::wstring wanted = win::toWide(name);
  std::set<std::int32_t> ids;
  for (const auto& match : entries) {
    if (wanted != match.szExeFile) continue;  // exact, case-sensitive
    for (const auto& other : entries) {
      if (&other != &match && other.th32ParentProcessID == match.th32ProcessID) {
        ids.insert(static_cast<std::int32_t>(other.th32ProcessID));
      }
    }
    ids.insert(static_cast<std::int32_t>(match.th32ProcessID));
  }
  return {ids.begin(), ids.end()};
}

}  // namespace orvo_process_plugin::helpers
