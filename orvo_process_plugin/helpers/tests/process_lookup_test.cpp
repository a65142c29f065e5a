// Process lookup on real processes: a test program started twice, each with a child of
// another executable, found by the test program's executable file name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "orvo_process_plugin/helpers.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace helpers = orvo_process_plugin::helpers;
namespace fs = std::filesystem;
using orvo_helpers_test::programDir;
using orvo_helpers_test::TempDir;

namespace {


struct Spawned {
  std::int32_t parent = 0;
  std::int32_t child = 0;
};

class ProcessLookup : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // The built program's own name; unique enough among Wine's processes.
    parentExe_ = programDir() / "orvo_lookup_parent.exe";
    parentName_ = "orvo_lookup_parent.exe";
    childName_ = "orvo_lookup_child.exe";
    childExe_ = programDir() / childName_;
#else
    // A copy under a name no other process on the machine has, beside the original
    // (a temporary folder may be mounted without the right to run programs).
    parentName_ = "orvoLookupParent" + std::to_string(getpid());
    parentExe_ = programDir() / parentName_;
    fs::copy_file(programDir() / "orvo_lookup_parent", parentExe_, fs::copy_options::overwrite_existing);
    // The child gets a unique name too: tests running in parallel start children of their own.
    childName_ = "orvoLookupChild" + std::to_string(getpid());
    childExe_ = programDir() / childName_;
    fs::copy_file(programDir() / "orvo_lookup_child", childExe_, fs::copy_options::overwrite_existing);
#endif
  }

  void TearDown() override {
    for (const auto& s : spawned_) kill(s);
#ifdef _WIN32
    for (HANDLE h : handles_) CloseHandle(h);
#else
    std::error_code ec;
    fs::remove(parentExe_, ec);
    fs::remove(childExe_, ec);
#endif
  }

  Spawned spawn() {
    const fs::path pidFile = dir_.path() / ("child" + std::to_string(spawned_.size()) + ".pid");
    Spawned s;
#ifdef _WIN32
    std::string cmd = "\"" + parentExe_.string() + "\" \"" + childExe_.string() + "\" \"" + pidFile.string() + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(parentExe_.string().c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
      ADD_FAILURE() << "cannot start " << parentExe_;
      return s;
    }
    CloseHandle(pi.hThread);
    handles_.push_back(pi.hProcess);
    s.parent = static_cast<std::int32_t>(pi.dwProcessId);
#else
    const pid_t pid = fork();
    if (pid == 0) {
      execl(parentExe_.c_str(), parentExe_.c_str(), childExe_.c_str(), pidFile.c_str(), static_cast<char*>(nullptr));
      _exit(4);
    }
    s.parent = pid;
#endif
    // The child writes its id once it runs; by then its parent is running too.
    for (int i = 0; i < 500 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream(pidFile) >> s.child;
    EXPECT_GT(s.child, 0) << "the child did not start";
    spawned_.push_back(s);
    return s;
  }

  static void kill(const Spawned& s) {
#ifdef _WIN32
    for (const auto pid : {s.child, s.parent}) {
      if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {
        TerminateProcess(h, 0);
        WaitForSingleObject(h, 5000);
        CloseHandle(h);
      }
    }
#else
    if (s.child > 0) ::kill(s.child, SIGKILL);
    ::kill(s.parent, SIGKILL);
    waitpid(s.parent, nullptr, 0);
#endif
  }

  TempDir dir_;
  fs::path parentExe_;
  fs::path childExe_;
  std::string parentName_;
  std::string childName_;
  std::vector<Spawned> spawned_;
#ifdef _WIN32
  std::vector<HANDLE> handles_;
#endif
};

std::vector<std::int32_t> sorted(std::vector<std::int32_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(ProcessLookup, FindsEachInstanceWithItsChildAscending) {
  const auto first = spawn();
  EXPECT_EQ(helpers::findProcessIds(parentName_), sorted({first.parent, first.child}));

  const auto second = spawn();
  EXPECT_EQ(helpers::findProcessIds(parentName_), sorted({first.parent, first.child, second.parent, second.child}));
  // The children run another executable: looked up by their own name they come alone.
  EXPECT_EQ(helpers::findProcessIds(childName_), sorted({first.child, second.child}));
}

TEST_F(ProcessLookup, NameMustMatchWholeAndInCase) {
  spawn();
  std::string upper = parentName_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string variants[] = {
      upper,
      parentName_.substr(0, parentName_.size() - 1),
      parentName_ + "x",
      " " + parentName_,
      "",
  };
  for (const auto& name : variants) {
    EXPECT_TRUE(helpers::findProcessIds(name).empty()) << "'" << name << "'";
  }
}

TEST_F(ProcessLookup, PidsByNamesKeepsMatchedNamesOnceInListOrder) {
  const auto s = spawn();
  const std::string child = childName_;
  const auto reply = helpers::getPidsByNames({"orvoNoSuchProgram", child, parentName_, child});
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0].first, child);
  EXPECT_EQ(reply[0].second, std::vector<std::int32_t>{s.child});
  EXPECT_EQ(reply[1].first, parentName_);
  EXPECT_EQ(reply[1].second, sorted({s.parent, s.child}));
  EXPECT_TRUE(helpers::getPidsByNames({}).empty());
}

}  // namespace
