// Files named by outside data are read only when they are small regular files, without
// waiting and without following a link; paths travel as UTF-8 whatever the code page.
#include "mirel/platform/outside_file.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using mirel::platform::pathFromUtf8;
using mirel::platform::pathToUtf8;
using mirel::platform::readOutsideFile;

namespace {

// Makes a randomly named folder and removes it with its content at the end of the scope. The
// removal reports errors through ec, because an exception leaving a destructor would end the
// program.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("mirel_outside_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// Runs `read` on a worker and answers whether it came back within a grace period; should
// it not, `release` lets it go on, so that a blocking read fails the test instead of
// hanging it.
bool cameBackAtOnce(const std::function<void()>& read, const std::function<void()>& release) {
  // Atomic because the worker sets it while this thread polls it.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    read();
    done = true;
  });
  // Polls 100 times at 50 ms, so the grace period is about five seconds; a quick read ends the
  // wait early.
  for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The verdict is taken before the first release, so a read that needed help to return counts as
  // blocked.
  const bool atOnce = done;
  // Release is repeated because one call may come before the read has reached the point where it
  // blocks. The worker must finish before join, as it uses references to this frame.
  while (!done) {
    release();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  worker.join();
  return atOnce;
}

TEST(OutsideFile, SmallRegularFilesAreReadWholeOthersRefused) {
  TempDir dir;
  // The length 5 is given because the text starts with a zero byte; without it the string would be
  // empty.
  writeFile(dir.path() / "icon.png", std::string("\0ICO\xff", 5));
  writeFile(dir.path() / "big.png", std::string(4097, 'x'));
  writeFile(dir.path() / "empty.png", "");
  fs::create_directory(dir.path() / "folder.png");
  struct Case {
    const char* what;
    fs::path path;
    // nullopt stands for a refusal and an empty string for an empty file that was read; the two
    // compare unequal.
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {"small file", dir.path() / "icon.png", std::string("\0ICO\xff", 5)},
      {"empty file", dir.path() / "empty.png", std::string()},
      {"one byte over the cap", dir.path() / "big.png", std::nullopt},
      {"missing", dir.path() / "gone.png", std::nullopt},
      {"folder", dir.path() / "folder.png", std::nullopt},
      {"empty path", fs::path(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readOutsideFile(c.path, 4096), c.content) << c.what;
}

#ifdef _WIN32
TEST(OutsideFile, PipesAndDevicesAreRefusedWithoutWaiting) {
  const std::wstring pipeName = L"\\\\.\\pipe\\mirel_outside_" + std::to_wstring(GetCurrentProcessId());
  // No data is ever sent through this pipe, so a reader that got in would wait until
  // DisconnectNamedPipe breaks its end.
  HANDLE pipe = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                 nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  struct Case {
    const char* what;
    fs::path path;
  };
  const Case cases[] = {
      {"named pipe with a server waiting", pipeName},
      {"NUL device", L"NUL"},
      {"console input", L"CONIN$"},
  };
  for (const auto& c : cases) {
    // Starts as something other than nullopt, so the check below proves that the read really
    // assigned its answer.
    std::optional<std::string> result = std::string("unset");
    EXPECT_TRUE(cameBackAtOnce([&] { result = readOutsideFile(c.path, 4096); },
                               [&] { DisconnectNamedPipe(pipe); }))
        << c.what;
    EXPECT_EQ(result, std::nullopt) << c.what;
  }
  CloseHandle(pipe);
}
#else
TEST(OutsideFile, FifosDevicesAndLinksAreRefusedWithoutWaiting) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  writeFile(dir.path() / "real.png", "icon");
  fs::create_symlink(dir.path() / "real.png", dir.path() / "link.png");
  struct Case {
    const char* what;
    fs::path path;
  };
  // The link's target is a small readable file, so its refusal can come from nothing but the link.
  const Case cases[] = {
      {"FIFO without a writer", fifo},
      {"endless device", "/dev/zero"},
      {"terminal device", "/dev/tty"},
      {"link to a regular file", dir.path() / "link.png"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> result = std::string("unset");
    EXPECT_TRUE(cameBackAtOnce([&] { result = readOutsideFile(c.path, 4096); },
                               [&] {
                                 // A writer that opens and closes frees a reader stuck in open or
                                 // read. O_NONBLOCK makes this open fail when there is no reader,
                                 // hence the test of fd.
                                 const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                                 if (fd >= 0) ::close(fd);
                               }))
        << c.what;
    EXPECT_EQ(result, std::nullopt) << c.what;
  }
}
#endif

// A user folder whose name lies outside every ANSI code page: the path's own (wide) form is
// converted to UTF-8 and back unchanged, and the file in it is reached.
TEST(PathText, NamesOutsideTheCodePageSurviveTheRoundTrip) {
  TempDir dir;
  // Mixes UTF-8 sequences of two, three and four bytes; the four-byte one needs a surrogate pair
  // in a UTF-16 path.
  const std::string name = "\xE7\x94\xA8\xE6\x88\xB7 \xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1 \xF0\x9F\x98\x80";  // 用户 Ωμέγα 😀
  const fs::path folder = dir.path() / pathFromUtf8(name);
  ASSERT_TRUE(fs::create_directory(folder));
  writeFile(folder / "config.conf", "x\n");
  const std::string utf8 = pathToUtf8(folder / "config.conf");
  const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
  // Compares the tail alone, since the temporary folder differs between machines. The separators
  // on both sides show that the name is one whole component.
  EXPECT_TRUE(utf8.ends_with(separator + name + separator + "config.conf")) << utf8;
  EXPECT_EQ(pathFromUtf8(utf8), folder / "config.conf");
  EXPECT_EQ(readOutsideFile(pathFromUtf8(utf8), 100), std::string("x\n"));
}

}  // namespace
