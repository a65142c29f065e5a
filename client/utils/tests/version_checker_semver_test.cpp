// Version texts: what is accepted, how it reads back, and the order; and the decision of
// the update check from the service's answer.
#include "utils/version_checker_semver.h"
#include "utils/version_checker_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirel {
namespace {

// Parses a text that a test takes for valid. A failure is reported with the text, and the test
// goes on with a default version instead of reading an empty optional.
SemanticVersion v(const char* text) {
  std::optional<SemanticVersion> parsed = SemanticVersion::parse(QString::fromUtf8(text));
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemanticVersion());
}

TEST(SemanticVersion, AcceptedTextsReadBackInFullForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.3", "1.0.3"},
      {"2", "2.0.0"},
      {"1.1", "1.1.0"},
      {"1.2.3.4", "1.2.3"},
      {"1.2.3.4.5.6", "1.2.3"},
      {"1.1.0-beta", "1.1.0-beta"},
      {"1.0.4+7", "1.0.4+7"},
      {"1.0.0-alpha.1+build.5-x", "1.0.0-alpha.1+build.5-x"},
      {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
      {"01.002.0003", "1.2.3"},
      {"0.0.0", "0.0.0"},
      {"3-rc", "3.0.0-rc"},
      {"1.0+a..b", "1.0.0+a..b"},
      {"99999999999999999999999.0.1", "99999999999999999999999.0.1"},
  };
  for (const auto& [text, written] : cases) {
    std::optional<SemanticVersion> parsed = SemanticVersion::parse(QString::fromUtf8(text));
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->toString(), QString::fromUtf8(written)) << text;
  }
}

// Nothing is trimmed or repaired: a blank, a line break or a leading "v" is enough to refuse the
// text. Full-width digits and Greek letters look right but are not ASCII. Unlike in the build
// part, an empty piece in the pre-release is an error.
TEST(SemanticVersion, RejectedTexts) {
  const char* cases[] = {
      "",          " 1.0.0",       "1.0.0 ",      "1.0.0\n",   "v1.0.0",    "1..2",       ".1",
      "1.",        "1.0.0-",       "1.0.0+",      "1.0.0-a..b", "1.0.0-.a", "1.0.0-a.",   "1.0.0-a_b",
      "1.0.0+a_b", "1.0.0-α",      "１.0.0",      "1.0.0+b+c", "-1.0.0",    "+1",         "1.0.0-a+",
      "latest",    "1,0,0",        "1.0.0-beta!", "1 .0",
  };
  for (const char* text : cases) EXPECT_FALSE(SemanticVersion::parse(QString::fromUtf8(text))) << '"' << text << '"';
  // A NUL inside is not part of any piece.
  EXPECT_FALSE(SemanticVersion::parse(std::string_view("1.0\0", 4)));
}

TEST(SemanticVersion, PrecedenceChainAscends) {
  // Each is lower than the next: the standard's chain, then this client's own cases.
  const std::vector<std::vector<const char*>> chains = {
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
       "1.0.0-rc.1", "1.0.0"},
      {"1.0.0", "2.0.0", "2.1.0", "2.1.1"},
      {"1.0.2", "1.0.3", "1.0.9", "1.0.10"},  // numbers, not text
      {"1.0.9", "1.1"},
      {"1.1.0-beta", "1.1.0"},
      {"1.0.0-2", "1.0.0-10", "1.0.0-a"},      // numeric identifiers below the others
      {"1.0.0-B", "1.0.0-a"},                  // character order
      {"9.9.9", "10.0.0", "99999999999999999999.0.0", "100000000000000000000.0.0"},
  };
  // Neighbours are compared, not every pair. In the first chain beta.2 comes before beta.11
  // because 2 < 11 as numbers; the last chain goes beyond what 64 bits can hold, so a version
  // stored in machine integers would fail it.
  for (const auto& chain : chains) {
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      SCOPED_TRACE(std::string(chain[i]) + " < " + chain[i + 1]);
      EXPECT_LT(v(chain[i]), v(chain[i + 1]));
      // The same pair is tested both ways and for inequality, so that the operators cannot
      // disagree with one another.
      EXPECT_GT(v(chain[i + 1]), v(chain[i]));
      EXPECT_NE(v(chain[i]), v(chain[i + 1]));
    }
  }
}

// Equal in order does not mean equal in text: 1.0.4+7 still reads back with its build part, yet
// ranks the same as 1.0.4 and 1.0.4+8. Leading zeros in a numeric identifier do not count either,
// so "01" equals "1".
TEST(SemanticVersion, EqualPrecedence) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.4+7", "1.0.4"},     {"1.0.4+7", "1.0.4+8"}, {"2", "2.0.0"},          {"1.2.3.4", "1.2.3"},
      {"01.2.3", "1.2.3"},      {"1.0.0-01", "1.0.0-1"}, {"1.0.0-rc.1+x", "1.0.0-rc.1"},
  };
  for (const auto& [a, b] : cases) {
    EXPECT_EQ(v(a), v(b)) << a << " == " << b;
    EXPECT_FALSE(v(a) < v(b)) << a << " < " << b;
    EXPECT_FALSE(v(a) > v(b)) << a << " > " << b;
  }
}

TEST(SemanticVersion, VeryLongTextsAreHandledWhole) {
  // A million-digit major and a pre-release of many identifiers: read and compared exactly.
  const std::string digits(1'000'000, '7');
  // The view points into a temporary that ends with this statement, so the parsed version must
  // hold its own copy of the digits for major() to be valid afterwards.
  std::optional<SemanticVersion> huge = SemanticVersion::parse(std::string_view(digits + ".0.0"));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->major(), digits);
  std::optional<SemanticVersion> higher = SemanticVersion::parse(std::string_view(digits + ".0.1"));
  ASSERT_TRUE(higher);
  // The million digits are the same on both sides, so the comparison has to get past them to the
  // patch number, where 0 < 1 decides.
  EXPECT_LT(*huge, *higher);

  std::string many = "1.0.0-";
  // Leaves a trailing dot, and with it an empty last identifier; adding "b" below fills it and
  // brings the count to 200,000 + 1.
  for (int i = 0; i < 200'000; ++i) many += "a.";
  EXPECT_FALSE(SemanticVersion::parse(std::string_view(many)));  // ends in an empty identifier
  many += "b";
  std::optional<SemanticVersion> longPre = SemanticVersion::parse(std::string_view(many));
  ASSERT_TRUE(longPre);
  EXPECT_EQ(longPre->preRelease().size(), 200'001u);
  // However many identifiers it has, a pre-release ranks below the release with the same numbers.
  EXPECT_LT(*longPre, v("1.0.0"));
}

// ---- the decision of a check ----

api::VersionInfo answer(std::optional<QString> version, bool force = false) {
  api::VersionInfo info;
  // An empty optional means the answer has no version field. That differs from an empty text: the
  // first decides for no update, the second makes the answer unusable.
  info.version = std::move(version);
  info.forceUpdate = force;
  info.updateContent = QStringLiteral("内容");
  info.updateUrl = QStringLiteral("https://example.com/dl");
  return info;
}

TEST(DecideUpdate, OutcomesAgainstTheClientVersion) {
  // Mirrors the three alternatives of UpdateDecision: UpdateOffer, NoUpdate and UnusableAnswer.
  enum class Kind { offer, none, unusable };
  struct Row {
    const char* current;
    // Empty when the service's answer held no usable data at all, as opposed to data without a
    // version.
    std::optional<api::VersionInfo> answer;
    Kind kind;
    const char* shownVersion;  // for an offer
  };
  // An offer needs a strictly higher version: 1.1.0 is not offered its own beta, while 1.0.4-rc.1
  // is offered 1.0.4. The last row turns the usual case round: the answer is fine, but the
  // client's own version is empty, so nothing can be compared.
  const Row rows[] = {
      {"1.0.3", answer(QStringLiteral("1.0.10")), Kind::offer, "1.0.10"},
      {"1.0.3", answer(QStringLiteral("1.0.3")), Kind::none, nullptr},
      {"1.0.3", answer(QStringLiteral("1.0.2")), Kind::none, nullptr},
      {"1.1.0", answer(QStringLiteral("1.1.0-beta")), Kind::none, nullptr},
      {"1.0.9", answer(QStringLiteral("1.1")), Kind::offer, "1.1.0"},
      {"1.0.4", answer(QStringLiteral("1.0.4+7")), Kind::none, nullptr},
      {"1.0.4-rc.1", answer(QStringLiteral("1.0.4")), Kind::offer, "1.0.4"},
      {"1.0.3", answer(std::nullopt), Kind::none, nullptr},
      {"1.0.3", answer(QStringLiteral("1..4")), Kind::unusable, nullptr},
      {"1.0.3", answer(QStringLiteral("")), Kind::unusable, nullptr},
      {"1.0.3", answer(QStringLiteral(" 2.0.0")), Kind::unusable, nullptr},
      {"1.0.3", std::nullopt, Kind::unusable, nullptr},
      {"", answer(QStringLiteral("2.0.0")), Kind::unusable, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.current) + " vs " +
                 (row.answer ? row.answer->version.value_or(QStringLiteral("<absent>")).toStdString() : "<no data>"));
    const UpdateDecision decision = decideUpdate(QString::fromUtf8(row.current), row.answer);
    switch (row.kind) {
      case Kind::offer: {
        // get_if gives null when the decision holds another alternative. The assertion then ends
        // the whole test, so later rows are not tried.
        const auto* offer = std::get_if<UpdateOffer>(&decision);
        ASSERT_NE(offer, nullptr);
        EXPECT_EQ(offer->newest.toString(), QString::fromUtf8(row.shownVersion));
        EXPECT_EQ(offer->updateContent, QStringLiteral("内容"));
        EXPECT_EQ(offer->updateUrl, QStringLiteral("https://example.com/dl"));
        break;
      }
      case Kind::none:
        EXPECT_TRUE(std::holds_alternative<NoUpdate>(decision));
        break;
      case Kind::unusable: {
        const auto* unusable = std::get_if<UnusableAnswer>(&decision);
        ASSERT_NE(unusable, nullptr);
        // The wording is left open, but there must be some text to explain why the answer could
        // not be used.
        EXPECT_FALSE(unusable->problem.isEmpty());
        break;
      }
    }
  }
}

TEST(DecideUpdate, ForcedFlagIsCarried) {
  // The table above leaves the flag at false throughout, so the forced case is covered here.
  const UpdateDecision decision = decideUpdate(QStringLiteral("1.0.0"), answer(QStringLiteral("2.0.0"), true));
  const auto* offer = std::get_if<UpdateOffer>(&decision);
  ASSERT_NE(offer, nullptr);
  EXPECT_TRUE(offer->forceUpdate);
}

}  // namespace
}  // namespace mirel
