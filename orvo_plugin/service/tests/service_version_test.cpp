// When the installed tunnel service counts as older than the program, which decides whether an
// upgrade replaces it (the installer) and whether a start asks to update it (the component).
#include <gtest/gtest.h>

#include <ostream>

#include "service_version.h"

namespace {

struct Case {
  const char* installed;
  const char* program;
  bool older;
};
void PrintTo(const Case& c, std::ostream* os) { *os << "'" << c.installed << "' against '" << c.program << "'"; }

class ServiceVersion : public ::testing::TestWithParam<Case> {};

TEST_P(ServiceVersion, ComparesNumbersPartByPart) {
  const Case& c = GetParam();
  EXPECT_EQ(orvo_service::versionIsOlder(c.installed, c.program), c.older)
      << "installed '" << c.installed << "', program '" << c.program << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ServiceVersion,
    ::testing::Values(
        Case{"1.0.0", "1.0.0", false}, Case{"1.0.0\r\n", "1.0.0", false}, Case{"0.9.9", "1.0.0", true},
        Case{"1.0.1", "1.0.0", false},
        // Numbers, not text: 9 < 10.
        Case{"1.9.0", "1.10.0", true}, Case{"1.10.0", "1.9.0", false},
        // Missing parts are 0.
        Case{"1.2", "1.2.0", false}, Case{"1.2", "1.2.1", true}, Case{"1.2.0.1", "1.2", false},
        // Nothing readable (no file, a half-written one, garbage): older.
        Case{"", "1.0.0", true}, Case{"1.", "1.0.0", true}, Case{"1..0", "1.0.0", true}, Case{"v1.0.0", "1.0.0", true},
        Case{"9.0.0 beta", "1.0.0", true}, Case{"99999999999.0", "1.0.0", true},
        // A program without a version of its own replaces nothing.
        Case{"1.0.0", "", false}, Case{"", "dev", false}));

}  // namespace
