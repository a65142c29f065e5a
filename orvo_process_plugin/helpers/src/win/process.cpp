/*
 * Copies the system's process list into a table and hands it, with the wanted names turned to wide
 * text, to matchProcesses. Both sides must be std::wstring, as the matcher compares them as one
 * type.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>

#include "orvo_process_plugin/helpers.h"
#include "../process_match.h"
#include "text.h"

namespace orvo_process_plugin::helpers {
namespace {

static_assert(sizeof(PROCESSENTRY32W) == 568, "the snapshot entry size the system expects on 64-bit Windows");

std::vector<ProcessRecord<std::wstring>> snapshotProcesses() {
  std::vector<ProcessRecord<std::wstring>> entries;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // An empty table is not reported as an error: each name then gets an empty list.
  if (snap == INVALID_HANDLE_VALUE) return entries;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    entries.push_back({static_cast<std::int32_t>(entry.th32ProcessID), static_cast<std::int32_t>(entry.th32ParentProcessID),
                       std::wstring(entry.szExeFile)});
  }
  CloseHandle(snap);
  return entries;
}

}  // namespace

std::vector<std::vector<std::int32_t>> findProcessIdsOf(const std::vector<std::string>& names) {
  std::vector<std::wstring> wanted;
  wanted.reserve(names.size());
  for (const auto& name : names) wanted.push_back(win::toWide(name));
  return matchProcesses(snapshotProcesses(), wanted);
}

}  // namespace orvo_process_plugin::helpers
