// The links of the interface reach the browser with the right addresses.
#include "webview/web_page.h"
#include "webview/tests/url_recorder.h"

#include "build_config.h"

#include <gtest/gtest.h>

#include <functional>

namespace mirel {
namespace {

struct LinkCase {
  const char* name;
  std::function<void()> open;
  QString expected;
};

// Each expected value is a one-element list, so the comparison checks the address and also that it
// was opened exactly once.
TEST(WebPage, EachLinkOpensItsAddressOnce) {
  const QString site = QString::fromUtf8(build::kOfficialSiteUrl);
  const LinkCase cases[] = {
      {"buy", [] { gotoBuy(); }, site + "/buy/6"},
      {"contact", [] { contactService(); }, QString::fromUtf8(build::kServiceContactUrl)},
      {"terms", [] { openWebPage(officialSitePage("/termsOfService")); }, site + "/termsOfService"},
      {"any", [] { openWebPage("https://example.org/a?b=c"); }, "https://example.org/a?b=c"},
  };
  for (const LinkCase& c : cases) {
    // A new recorder for each case starts with an empty list, and its destructor removes the
    // opener before the next one is installed.
    testing::UrlRecorder recorder;
    c.open();
    EXPECT_EQ(recorder.opened, QStringList{c.expected}) << c.name;
  }
}

// The recorder is needed even though the return value is the main subject: without it the call
// would go to the system browser.
TEST(WebPage, OpeningCompletesWithClose) {
  testing::UrlRecorder recorder;
  EXPECT_EQ(openWebPage("https://example.org/"), AppBarBackOption::close);
  EXPECT_EQ(recorder.opened.size(), 1);
}

}  // namespace
}  // namespace mirel
