/*
 * Gives the tests their data folder, throwaway folders, whole-file reads and writes, and a capture
 * of stdout. The capture works on descriptor 1: the constructor points it at a temporary file, and
 * stop() points it back, reads the file and deletes it. saved_ holds the duplicate of the real
 * stdout and also tells whether a capture is running, so text() and the destructor can both call
 * stop(). Descriptor 1 belongs to the whole process, so output of other threads is captured too.
 */
#include "test_support.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#define DUP _dup
#define DUP2 _dup2
#define CLOSE _close
#else
#include <fcntl.h>
#include <unistd.h>
#define DUP dup
#define DUP2 dup2
#define CLOSE close
#endif

namespace orvo_helpers_test {

std::filesystem::path programDir() {
#ifdef _WIN32
  wchar_t buf[1024] = {};
  GetModuleFileNameW(nullptr, buf, 1024);
  return std::filesystem::path(buf).parent_path();
#else
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("orvo_helpers_" + std::to_string(rd()));
    // create_directory returns false for a folder that already exists, so only a folder made here
    // is kept and later deleted; otherwise another random name is tried.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

StdoutCapture::StdoutCapture() {
  std::random_device rd;
  file_ = std::filesystem::temp_directory_path() / ("orvo_stdout_" + std::to_string(rd()) + ".txt");
  // Text buffered earlier has to leave now, or it would end up in the capture file.
  std::fflush(stdout);
  saved_ = DUP(1);
#ifdef _WIN32
  const int fd = _wopen(file_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, _S_IREAD | _S_IWRITE);
#else
  const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
#endif
  if (fd < 0 || saved_ < 0) throw std::runtime_error("cannot capture stdout");
  DUP2(fd, 1);
  // Descriptor 1 now refers to the file by itself, so the first descriptor is no longer needed.
  CLOSE(fd);
}

void StdoutCapture::stop() {
  if (saved_ < 0) return;
  // Must come before the switch back, or text still buffered would go to the real stdout and be
  // missing from the capture.
  std::fflush(stdout);
  DUP2(saved_, 1);
  CLOSE(saved_);
  saved_ = -1;
  const auto bytes = readBytes(file_);
  std::string raw(bytes.begin(), bytes.end());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Drops a "\r" only when "\n" follows: "a\r\n" becomes "a\n", and a lone "\r" stays.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text_.push_back(raw[i]);
  }
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

StdoutCapture::~StdoutCapture() { stop(); }

std::string StdoutCapture::text() {
  stop();
  return text_;
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace orvo_helpers_test
