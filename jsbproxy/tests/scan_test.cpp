// Which processes the scan puts into the programs' cgroup: instances of a listed name (by the
// executable's file name, or by the kernel's name of a script, cut to 15 bytes) and every
// process below one, and nothing else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "app_cgroup.h"

namespace {

using jsbproxy::ProcessEntry;

struct Case {
  const char* what;
  std::vector<ProcessEntry> processes;
  std::set<std::string> names;
  std::vector<pid_t> expected;
};

TEST(ListedProcesses, InstancesAndWhatTheyStarted) {
  const std::vector<Case> cases = {
      {"by the executable's file name", {{10, 1, "curl", "curl"}, {11, 1, "wget", "wget"}}, {"curl"}, {10}},
      {"a child of a listed program, whatever its name",
       {{10, 1, "chromium", "chromium"}, {12, 10, "chromium", "chrome_crashpad"}, {13, 12, "bash", "bash"}},
       {"chromium"},
       {10, 12, 13}},
      {"the parent of a listed program stays out", {{5, 1, "bash", "bash"}, {10, 5, "curl", "curl"}}, {"curl"}, {10}},
      {"a script: its interpreter runs it under the script's name",
       {{20, 1, "python3.11", "fetch-tool"}}, {"fetch-tool"}, {20}},
      {"a long name compared with the kernel's 15 bytes",
       {{21, 1, "bash", "a-very-long-scr"}}, {"a-very-long-script-name"}, {21}},
      {"no prefix or case match",
       {{30, 1, "curl-config", "curl-config"}, {31, 1, "Curl", "Curl"}, {32, 1, "cur", "cur"}}, {"curl"}, {}},
      {"a loop in the parents ends the walk", {{40, 41, "a", "a"}, {41, 40, "b", "b"}}, {"curl"}, {}},
      {"an unreadable executable and a kernel name of another program",
       {{50, 1, "", "curl"}, {51, 1, "", "other"}}, {"curl"}, {50}},
      {"several names", {{60, 1, "curl", "curl"}, {61, 1, "wget", "wget"}, {62, 1, "nc", "nc"}}, {"curl", "wget"},
       {60, 61}},
      {"no names", {{70, 1, "curl", "curl"}}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = jsbproxy::listedProcesses(c.processes, c.names);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(ListedProcesses, ReadsThisProcessFromProc) {
  // The test program itself is found by its executable's file name.
  const auto processes = jsbproxy::readProcesses();
  const auto self = std::find_if(processes.begin(), processes.end(),
                                 [](const ProcessEntry& p) { return p.pid == getpid(); });
  ASSERT_NE(self, processes.end());
  EXPECT_EQ(self->exeName, "jsbproxy_scan_test");
  EXPECT_EQ(self->parent, getppid());
}

TEST(ListedProcesses, TheCacheServesOnlyTheSameProcess) {
  // An entry for this process id left by another process (another start time) is not taken:
  // the executable is read again.
  jsbproxy::ScanCache cache;
  cache.byPid[getpid()] = {0, "jsbproxy_scan_test", "curl"};
  const auto find = [](const std::vector<ProcessEntry>& all) {
    return std::find_if(all.begin(), all.end(), [](const ProcessEntry& p) { return p.pid == getpid(); });
  };
  auto first = jsbproxy::readProcesses("/proc", &cache);
  ASSERT_NE(find(first), first.end());
  EXPECT_EQ(find(first)->exeName, "jsbproxy_scan_test");
  // The same process again: from the cache, which now holds its real start time.
  ASSERT_TRUE(cache.byPid.count(getpid()));
  EXPECT_NE(cache.byPid[getpid()].start, 0u);
  cache.byPid[getpid()].exeName = "from-the-cache";
  auto second = jsbproxy::readProcesses("/proc", &cache);
  ASSERT_NE(find(second), second.end());
  EXPECT_EQ(find(second)->exeName, "from-the-cache");
}

}  // namespace
