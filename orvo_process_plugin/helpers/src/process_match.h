#pragma once
// Matching running processes against the names of "getPidsByNames": one snapshot of the
// process table serves every name of a call (a pass over the table per name held the
// platform thread for seconds with a long list).
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvo_process_plugin::helpers {

template <class Name>
struct ProcessRecord {
  std::int32_t pid = 0;
  std::int32_t parentPid = 0;
  Name exeName;  // file name alone, as the system gives it
};

// For each wanted name, in order: the ids of the processes whose executable file name
// equals it exactly (whole, case-sensitive) and of their direct children, ascending and
// distinct; empty when none runs it.
template <class Name>
std::vector<std::vector<std::int32_t>> matchProcesses(const std::vector<ProcessRecord<Name>>& table,
                                                      const std::vector<Name>& wanted) {
  std::map<Name, std::vector<std::int32_t>> runningByName;
  for (const auto& name : wanted) runningByName.try_emplace(name);
  std::unordered_map<std::int32_t, std::vector<std::int32_t>> children;
  for (const auto& p : table) {
    if (auto it = runningByName.find(p.exeName); it != runningByName.end()) it->second.push_back(p.pid);
    children[p.parentPid].push_back(p.pid);
  }
  std::vector<std::vector<std::int32_t>> result;
  result.reserve(wanted.size());
  for (const auto& name : wanted) {
    std::set<std::int32_t> ids;
    for (const std::int32_t pid : runningByName.at(name)) {
      ids.insert(pid);
      if (auto it = children.find(pid); it != children.end()) ids.insert(it->second.begin(), it->second.end());
    }
    result.emplace_back(ids.begin(), ids.end());
  }
  return result;
}

// One snapshot of the running processes, matched against every name (UTF-8).
[[nodiscard]] std::vector<std::vector<std::int32_t>> findProcessIdsOf(const std::vector<std::string>& names);

}  // namespace orvo_process_plugin::helpers
