// The "getPlatformVersion" text for every kind of system, with the questions asked of the
// system's version verification.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "version_text.h"

namespace {

using Version = std::pair<unsigned, unsigned>;

struct VersionCase {
  const char* system;
  Version reported;  // what the system's verification compares against
  const char* text;
  std::vector<Version> asked;
};

TEST(WindowsVersionText, NamesTheNewestFamilyTheSystemAdmitsTo) {
  const VersionCase cases[] = {
      {"Windows 10 or 11 (with a manifest)", {10, 0}, "Windows 10+", {{10, 0}}},
      {"a later major version", {11, 0}, "Windows 10+", {{10, 0}}},
      {"Windows 10 without a manifest, or Windows 8", {6, 2}, "Windows 8", {{10, 0}, {6, 2}}},
      {"Windows 8.1", {6, 3}, "Windows 8", {{10, 0}, {6, 2}}},
      {"Windows 7", {6, 1}, "Windows 7", {{10, 0}, {6, 2}, {6, 1}}},
      {"Windows Vista", {6, 0}, "Windows ", {{10, 0}, {6, 2}, {6, 1}}},
      {"Windows XP", {5, 1}, "Windows ", {{10, 0}, {6, 2}, {6, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    std::vector<Version> asked;
    // Compared as the system does: major first, then minor.
    const auto text = orvo_process_plugin::windowsVersionText([&](unsigned major, unsigned minor) {
      asked.emplace_back(major, minor);
      return c.reported.first != major ? c.reported.first > major : c.reported.second >= minor;
    });
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
