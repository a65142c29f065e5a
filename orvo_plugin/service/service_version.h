#pragma once
// The installed tunnel service's version against the program's: the elevated install step
// writes its build's version into the service's folder (last, once everything else is in
// place), the component and the installer read it back. Plain C++: tested everywhere.
#include <cstddef>
#include <string_view>
#include <vector>

namespace orvo_service {

namespace version_detail {

// "1.2.3" as {1, 2, 3}; empty for anything else (a blank, a letter, an empty part, a part
// too long to be a version's).
inline std::vector<unsigned long> parts(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  std::vector<unsigned long> out;
  if (text.empty()) return out;
  unsigned long value = 0;
  std::size_t digits = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (digits == 0) return {};
      out.push_back(value);
      value = 0;
      digits = 0;
      continue;
    }
    if (text[i] < '0' || text[i] > '9' || ++digits > 9) return {};
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
  }
  return out;
}

}  // namespace version_detail

// True when the service of version `installed` must be replaced by the program's `program`.
// A version that cannot be read (a service from a build that wrote none, a step that did not
// finish) is older than any; missing parts count as 0 ("1.2" is "1.2.0"). A program without a
// readable version of its own replaces nothing.
[[nodiscard]] inline bool versionIsOlder(std::string_view installed, std::string_view program) {
  const auto mine = version_detail::parts(program);
  if (mine.empty()) return false;
  const auto theirs = version_detail::parts(installed);
  if (theirs.empty()) return true;
  for (std::size_t i = 0; i < mine.size() || i < theirs.size(); ++i) {
    const unsigned long a = i < theirs.size() ? theirs[i] : 0;
    const unsigned long b = i < mine.size() ? mine[i] : 0;
    if (a != b) return a < b;
  }
  return false;
}

}  // namespace orvo_service
