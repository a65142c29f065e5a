#pragma once
// Small tools shared by the helpers' tests on Linux and under Wine.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvo_helpers_test {

// The folder holding the running test program (test data is built beside it).
[[nodiscard]] std::filesystem::path programDir();

// A fresh, empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Everything the C runtime's standard output receives between construction and text():
// the descriptor of stdout is pointed at a temporary file meanwhile (in text mode on
// Windows, as a console or pipe stdout is, so that wide output is converted the same way).
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Stops capturing (once) and returns what was written, with "\r\n" turned into "\n".
  [[nodiscard]] std::string text();

 private:
  void stop();
  std::filesystem::path file_;
  int saved_ = -1;
  std::string text_;
};

[[nodiscard]] std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A path as the helpers take it: UTF-8 text.
[[nodiscard]] std::string utf8(const std::filesystem::path& path);

}  // namespace orvo_helpers_test
