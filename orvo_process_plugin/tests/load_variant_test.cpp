// "loadLibrary" against redirection libraries that lack chosen entry points, or are absent.
// Each variant is its own program in its own folder, beside that folder's JSBProxy64.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <iterator>
#include <vector>

#include "plugin_fixture.h"

#ifndef LOAD_VARIANT
#error "LOAD_VARIANT names the variant this program tests"
#endif

using plugin_host::Value;

namespace {

struct VariantCase {
  const char* variant;
  const char* loadReply;
  bool initDataCalled;
  // A method after the load, and whether it reaches the library or answers "not_loaded".
  const char* laterMethod;
  bool laterReachesLibrary;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.variant; }

constexpr VariantCase kVariants[] = {
    // Optional entry points missing: still loads; the method whose slot is empty refuses.
    {"no_optional", "load success", true, "addIPSectionRule", false},
    // A required entry point that no method uses is missing: no InitData, but the slots stay
    // as looked up, so a bound method still reaches the library.
    {"no_icmp", "load fail", false, "cleanData", true},
    // No library at all: nothing bound.
    {"absent", "no load", false, "checkSocks5", false},
};

// The row of this program's variant (the test is named after it).
std::vector<VariantCase> thisVariant() {
  std::vector<VariantCase> rows;
  std::copy_if(std::begin(kVariants), std::end(kVariants), std::back_inserter(rows),
               [](const VariantCase& c) { return std::string(c.variant) == LOAD_VARIANT; });
  return rows;
}

class LoadVariantTest : public plugin_test::PluginFixture, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(LoadVariantTest, LoadLibraryAnswersAndBindsAsTheLibraryAllows) {
  const VariantCase& c = GetParam();
  auto standin = plugin_test::StandinControls::find();
  ASSERT_EQ(standin.present(), std::string(c.variant) != "absent");
  if (standin.present()) standin.reset();

  EXPECT_EQ(call("loadLibrary").value, Value(c.loadReply));
  if (standin.present()) {
    EXPECT_EQ(standin.calls("InitData").size(), c.initDataCalled ? 1u : 0u);
  }

  const auto reply = call(c.laterMethod);
  if (c.laterReachesLibrary) {
    EXPECT_TRUE(reply.isSuccess()) << reply.errorCode;
    EXPECT_EQ(standin.lines().back(), "CleanData()");
  } else {
    EXPECT_TRUE(reply.isError());
    EXPECT_EQ(reply.errorCode, "not_loaded");
  }
}

INSTANTIATE_TEST_SUITE_P(Library, LoadVariantTest, ::testing::ValuesIn(thisVariant()),
                         [](const auto& info) { return std::string(info.param.variant); });

}  // namespace
