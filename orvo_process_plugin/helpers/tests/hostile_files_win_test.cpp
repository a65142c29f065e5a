// Paths that name something other than a regular file on a disk: a named pipe (a server
// waiting for a client), a device, a folder. The helpers run on the host's one platform
// thread; each must fail at once, without the system being asked to read it.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "orvo_process_plugin/helpers.h"
#include "test_support.h"

namespace helpers = orvo_process_plugin::helpers;
namespace fs = std::filesystem;
using orvo_helpers_test::StdoutCapture;
using orvo_helpers_test::TempDir;
using orvo_helpers_test::utf8;

namespace {

// Runs `call` on a worker; answers whether it came back within a grace period. Should it
// not, the pipe's servers are closed, which lets a blocked reader go on.
bool cameBackAtOnce(const std::function<void()>& call, std::vector<HANDLE>& pipes) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    call();
    done = true;
  });
  for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool atOnce = done;
  if (!done) {
    for (HANDLE& pipe : pipes) {
      CloseHandle(pipe);
      pipe = INVALID_HANDLE_VALUE;
    }
  }
  worker.join();
  return atOnce;
}

HANDLE pipeServer(const std::wstring& name) {
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096,
                          4096, 0, nullptr);
}

TEST(HostileFilesWin, PipesDevicesAndFoldersAreRefusedAtOnce) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder.exe");
  fs::create_directory(dir.path() / "folder.lnk");
  const std::wstring id = std::to_wstring(GetCurrentProcessId());
  const std::wstring exePipe = L"\\\\.\\pipe\\mirel_icon_" + id + L".exe";
  const std::wstring lnkPipe = L"\\\\.\\pipe\\mirel_link_" + id + L".lnk";
  std::vector<HANDLE> pipes = {pipeServer(exePipe), pipeServer(lnkPipe)};
  ASSERT_NE(pipes[0], INVALID_HANDLE_VALUE);
  ASSERT_NE(pipes[1], INVALID_HANDLE_VALUE);
  struct Case {
    const char* what;
    fs::path path;
  };
  const Case iconSources[] = {
      {"named pipe", exePipe},
      {"NUL device", L"NUL"},
      {"folder", dir.path() / "folder.exe"},
      {"shortcut that is a named pipe", lnkPipe},
      {"shortcut that is a folder", dir.path() / "folder.lnk"},
  };
  for (const auto& c : iconSources) {
    const fs::path out = dir.path() / "out.ico";
    std::int32_t result = 0;
    EXPECT_TRUE(cameBackAtOnce(
        [&] {
          StdoutCapture quiet;
          result = helpers::saveWinIcon(utf8(c.path), utf8(out));
        },
        pipes))
        << c.what;
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
  const Case shortcuts[] = {
      {"named pipe", lnkPipe},
      {"folder", dir.path() / "folder.lnk"},
  };
  for (const auto& c : shortcuts) {
    std::string resolved = "unset";
    std::string printed;
    EXPECT_TRUE(cameBackAtOnce(
        [&] {
          StdoutCapture capture;
          resolved = helpers::getRealPath(utf8(c.path));
          printed = capture.text();
        },
        pipes))
        << c.what;
    EXPECT_EQ(resolved, "") << c.what;
    EXPECT_EQ(printed, "Open file failed\nfail code:2\n") << c.what;
  }
  for (HANDLE pipe : pipes) {
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  }
}

}  // namespace
