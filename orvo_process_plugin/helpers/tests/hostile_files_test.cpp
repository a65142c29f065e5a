// Paths that name something other than a small regular file: a FIFO (opening it for
// reading waits for a writer), a device that never ends, a link, a huge file. The helpers
// run on the host's one platform thread, so each must be answered at once, as a failure,
// without following the link and without reading more than the icon needs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "lnk_writer.h"
#include "orvo_process_plugin/helpers.h"
#include "test_support.h"

namespace helpers = orvo_process_plugin::helpers;
namespace fs = std::filesystem;
using orvo_helpers_test::programDir;
using orvo_helpers_test::StdoutCapture;
using orvo_helpers_test::TempDir;
using orvo_helpers_test::utf8;

namespace {

// Runs `call`. Should it still hold `fifo` open (blocked waiting for a writer) after a
// grace period, a writer is opened and closed, which lets it go on; answers whether that
// was needed, so that a blocking helper fails the test instead of hanging it.
bool neededAWriter(const fs::path& fifo, const std::function<void()>& call) {
  std::atomic<bool> done{false};
  std::atomic<bool> released{false};
  std::thread guard([&] {
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (!done) {
      // Succeeds only while a reader has the FIFO open.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        released = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  call();
  done = true;
  guard.join();
  return released;
}

long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A sparse file of `size` bytes whose beginning is `head`.
void makeSparse(const fs::path& path, const std::vector<std::uint8_t>& head, off_t size) {
  orvo_helpers_test::writeBytes(path, head);
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

constexpr off_t kHuge = off_t{768} << 20;
// Far less than any of the huge files: what reading the icon of a program may cost.
constexpr long kMostGrowthKb = 64 << 10;

struct Hostile {
  const char* what;
  fs::path path;
};

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo((dir_.path() / "fifo.exe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir_.path() / "fifo.lnk").c_str(), 0600), 0);
    fs::create_symlink(programDir() / "icon_full.exe", dir_.path() / "link.exe");
    orvo_helpers_test::LnkSpec spec;
    spec.localBase = utf8(programDir() / "icon_full.exe");
    orvo_helpers_test::writeBytes(dir_.path() / "real.lnk", orvo_helpers_test::buildLnk(spec));
    fs::create_symlink(dir_.path() / "real.lnk", dir_.path() / "link.lnk");
    fs::create_directory(dir_.path() / "folder.exe");
    fs::create_directory(dir_.path() / "folder.lnk");
    makeSparse(dir_.path() / "huge.exe", {}, kHuge);
    makeSparse(dir_.path() / "huge.lnk", orvo_helpers_test::buildLnk(spec), kHuge);
  }

  [[nodiscard]] fs::path at(const char* name) const { return dir_.path() / name; }

  TempDir dir_;
};

TEST_F(HostileFiles, IconSourcesThatAreNotRegularFilesAreRefusedAtOnce) {
  const Hostile cases[] = {
      {"FIFO without a writer", at("fifo.exe")},
      {"endless device", "/dev/zero"},
      {"link to a program with an icon", at("link.exe")},
      {"folder", at("folder.exe")},
      {"huge sparse file of zeros", at("huge.exe")},
      {"shortcut that is a FIFO", at("fifo.lnk")},
      {"link to a shortcut", at("link.lnk")},
      {"huge shortcut", at("huge.lnk")},
  };
  for (const auto& c : cases) {
    const fs::path out = dir_.path() / (std::string(c.what) + ".ico");
    const long before = peakKilobytes();
    std::int32_t result = 0;
    const bool blocked = neededAWriter(at("fifo.exe"), [&] {
      EXPECT_FALSE(neededAWriter(at("fifo.lnk"), [&] {
        StdoutCapture quiet;
        result = helpers::saveWinIcon(utf8(c.path), utf8(out));
      })) << c.what << ": blocked on the shortcut FIFO";
    });
    EXPECT_FALSE(blocked) << c.what << ": blocked on the FIFO";
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what;
    EXPECT_LT(peakKilobytes() - before, kMostGrowthKb) << c.what;
  }
}

TEST_F(HostileFiles, ShortcutsThatAreNotRegularFilesFailToOpen) {
  const Hostile cases[] = {
      {"FIFO without a writer", at("fifo.lnk")},
      {"link to a shortcut", at("link.lnk")},
      {"folder", at("folder.lnk")},
      {"huge sparse file", at("huge.lnk")},
  };
  for (const auto& c : cases) {
    const long before = peakKilobytes();
    std::string resolved = "unset";
    std::string printed;
    EXPECT_FALSE(neededAWriter(at("fifo.lnk"), [&] {
      StdoutCapture capture;
      resolved = helpers::getRealPath(utf8(c.path));
      printed = capture.text();
    })) << c.what << ": blocked on the FIFO";
    EXPECT_EQ(resolved, "") << c.what;
    EXPECT_EQ(printed, "Open file failed\nfail code:2\n") << c.what;
    EXPECT_LT(peakKilobytes() - before, kMostGrowthKb) << c.what;
  }
  // The shortcut itself, not through a link, still resolves.
  StdoutCapture quiet;
  EXPECT_EQ(fs::path(helpers::getRealPath(utf8(at("real.lnk")))), programDir() / "icon_full.exe");
}

TEST_F(HostileFiles, AHugeProgramCostsOnlyItsIcon) {
  // A real program with a long tail of data after it (as installers carry): its icon is
  // found by reading the headers and resources only.
  const fs::path program = at("big_program.exe");
  makeSparse(program, orvo_helpers_test::readBytes(programDir() / "icon_full.exe"), kHuge);
  const fs::path out = at("big.ico");
  const long before = peakKilobytes();
  EXPECT_EQ(helpers::saveWinIcon(utf8(program), utf8(out)), 0);
  EXPECT_LT(peakKilobytes() - before, kMostGrowthKb);
  EXPECT_EQ(orvo_helpers_test::readBytes(out).size(), 67646u);
}

}  // namespace
