// The line list's pure parts: ordering, all-or-nothing decoding, search and kind tabs.
#include "pages/line_select/line_select_controller.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace mirel {
namespace {

using nlohmann::json;

LinePtr line(json j) { return makeLine(j); }

// A line without an id appears as -1 and is not skipped, so it still takes its place in a
// comparison.
std::vector<std::int64_t> ids(const LineList& lines) {
  std::vector<std::int64_t> out;
  for (const LinePtr& l : lines) out.push_back(l->cbiId.value_or(-1));
  return out;
}

TEST(LineOrder, SortsByEndTimeWithLinesWithoutExpiryLastAndKeepsTiesInOrder) {
  struct Case {
    const char* name;
    json lines;
    std::vector<std::int64_t> expected;
  };
  // A null end time counts as none, like a missing one. The extreme case holds the smallest and
  // the largest 64-bit values: an order found by subtracting them would overflow and could come
  // out reversed.
  const Case cases[] = {
      {"300, none, 100", json::array({{{"cbiId", 1}, {"endTime", 300}}, {{"cbiId", 2}}, {{"cbiId", 3}, {"endTime", 100}}}),
       {3, 1, 2}},
      {"ties keep their order", json::array({{{"cbiId", 1}, {"endTime", 5}}, {{"cbiId", 2}, {"endTime", 5}},
                                             {{"cbiId", 3}, {"endTime", 1}}, {{"cbiId", 4}, {"endTime", 5}}}),
       {3, 1, 2, 4}},
      {"several without expiry keep their order",
       json::array({{{"cbiId", 1}}, {{"cbiId", 2}, {"endTime", 9}}, {{"cbiId", 3}}, {{"cbiId", 4}, {"endTime", nullptr}}}),
       {2, 1, 3, 4}},
      {"extreme instants", json::array({{{"cbiId", 1}, {"endTime", std::numeric_limits<std::int64_t>::max()}},
                                        {{"cbiId", 2}, {"endTime", std::numeric_limits<std::int64_t>::min()}},
                                        {{"cbiId", 3}, {"endTime", 0}}}),
       {2, 3, 1}},
      {"empty", json::array(), {}},
  };
  for (const Case& c : cases) {
    QString why;
    auto decoded = decodeLines(c.lines, &why);
    ASSERT_TRUE(decoded) << c.name << ": " << why.toStdString();
    // Starts from the order of the JSON list, so ties must come out as they went in: with end
    // times 5, 5, 1, 5 the third line moves to the front and the others stay 1, 2, 4.
    sortByEndTime(*decoded);
    EXPECT_EQ(ids(*decoded), c.expected) << c.name;
  }
}

TEST(LineDecoding, RejectsTheWholeListForOneBadElementOrANonList) {
  struct Case {
    const char* name;
    json data;
  };
  // Types are taken strictly. The text "[]" is not parsed as a list, 5.0 is a real number though
  // its value is whole, and 18446744073709551615 is one more than twice the largest signed 64-bit
  // value.
  const Case cases[] = {
      {"object instead of list", json{{"cbiId", 1}}},
      {"null", nullptr},
      {"text", "[]"},
      {"number", 12},
      {"port as text in the last row", json::array({{{"cbiId", 1}, {"port", 1080}}, {{"cbiId", 2}, {"port", "1080"}}})},
      {"real endTime", json::array({{{"cbiId", 1}, {"endTime", 5.0}}})},
      {"ip as number", json::array({{{"ip", 10}}})},
      {"row that is not an object", json::array({{{"cbiId", 1}}, 7})},
      {"nested list", json::array({json::array({{{"cbiId", 1}}})})},
      {"integer beyond 64 bits", json::parse(R"([{"cbiId": 18446744073709551615}])")},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a cause left by an earlier one can't satisfy the check that a cause
    // is given.
    QString why;
    EXPECT_FALSE(decodeLines(c.data, &why)) << c.name;
    EXPECT_FALSE(why.isEmpty()) << c.name << ": the cause is given";
  }
}

TEST(LineDecoding, AcceptsRowsWithMissingFieldsAndExpiryBeyondAnyDate) {
  // An empty object is a valid line with every field absent, a key nobody knows is passed over,
  // and an end time is held as a plain number, so it need not be a date that can be shown.
  const json data = json::array({json::object(), {{"cbiId", 2}, {"endTime", 9'000'000'000'000'000'000LL}},
                                 {{"cbiId", 3}, {"unknownKey", {1, 2}}}});
  QString why;
  auto decoded = decodeLines(data, &why);
  ASSERT_TRUE(decoded) << why.toStdString();
  ASSERT_EQ(decoded->size(), 3);
  EXPECT_FALSE((*decoded)[0]->cbiId);
  EXPECT_EQ((*decoded)[1]->endTime, 9'000'000'000'000'000'000LL);
}

TEST(LineSearch, MatchesPlaceThenAddressAsTypedAndKeepsOrder) {
  const LineList all = {
      line({{"cbiId", 1}, {"addressStr", "日本 东京"}, {"ip", "10.1.2.3"}}),
      line({{"cbiId", 2}, {"addressStr", "Tokyo 1.2"}, {"ip", "8.8.8.8"}}),
      line({{"cbiId", 3}, {"ip", "192.168.1.20"}}),  // no place: tested on the address alone
      line({{"cbiId", 4}}),                          // neither: never matches
      line({{"cbiId", 5}, {"addressStr", "tokyo"}, {"ip", "1.1.1.1"}}),
  };
  struct Case {
    QString text;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"", {1, 2, 3, 4, 5}},
      {"1.2", {1, 2, 3}},
      {"东京", {1}},
      {"Tokyo", {2}},     // case-sensitive
      {"TOKYO", {}},
      {" 东京", {1}},     // the space in "日本 东京" is part of the text
      {"东京 ", {}},      // no trimming
      {"*", {}},          // no wildcard
      {"168", {3}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(filterLines(all, c.text)), c.expected) << c.text.toStdString();
  // The matches are the same records, not copies.
  EXPECT_EQ(filterLines(all, "东京").front().get(), all.front().get());
}

// The search column must find exactly what a test of each record's two texts finds: never a
// text that runs from one line's place into its address or into the next line's keys.
TEST(LineSearchIndex, FindsWhatFilterLinesFindsAndNothingAcrossKeys) {
  const LineList all = {
      line({{"cbiId", 1}, {"addressStr", "日本 东京"}, {"ip", "10.1.2.3"}, {"type", 6}}),
      line({{"cbiId", 2}, {"addressStr", "Tokyo 1.2"}, {"ip", "8.8.8.8"}, {"type", 5}}),
      line({{"cbiId", 3}, {"ip", "192.168.1.20"}, {"type", 7}}),
      line({{"cbiId", 4}}),
      line({{"cbiId", 5}, {"addressStr", ""}, {"ip", ""}, {"type", 4}}),
      line({{"cbiId", 6}, {"addressStr", "tokyo"}, {"ip", "1.1.1.1"}}),
      line({{"cbiId", 7}, {"addressStr", "aa"}, {"ip", "aa"}, {"type", 4}}),
  };
  const LineSearchIndex index(all);
  ASSERT_EQ(index.size(), all.size());
  for (qsizetype i = 0; i < all.size(); ++i) EXPECT_EQ(index.tabOf(i), kindTab(*all[i])) << i;
  const QString texts[] = {
      "1.2",  "东京", "Tokyo", "TOKYO", " 东京", "东京 ", "*", "168", "1", ".", "a", "aa", "aaa",
      "东京10",   // the end of line 1's place and the start of its address
      "3Tokyo",   // the end of line 1's address and the start of line 2's place
      "8.8192",   // across line 2's address and line 3's (absent) place
      "20tokyo",  // across the empty keys of lines 4 and 5
      "aaaa",     // across line 7's place and address
      "1.1.1.1aa", "日本 东京10.1.2.3",
  };
  auto positions = [&](const QString& text) {
    std::vector<qsizetype> out;
    const LineList expected = filterLines(all, text);
    for (const LinePtr& l : expected) out.push_back(all.indexOf(l));
    return out;
  };
  for (const QString& text : texts) {
    const std::vector<qsizetype> expected = positions(text);
    EXPECT_EQ(index.match(text), expected) << text.toStdString();
    // Narrowing from the matches of a shorter text finds the same.
    const std::vector<qsizetype> wider = index.match(text.left(1));
    EXPECT_EQ(index.match(text, &wider), expected) << text.toStdString();
  }
}

TEST(LineTabs, KindsGoToTheirTabAndUnknownKindsOnlyToAll) {
  struct Case {
    json record;
    // One entry for each tab, read by tab number below, so it must grow together with
    // kLineTabCount.
    std::vector<bool> inTabs;  // all, premium, standard, dataCenter
  };
  const Case cases[] = {
      {{{"type", 6}}, {true, true, false, false}},
      {{{"type", 5}}, {true, false, true, false}},
      {{{"type", 4}}, {true, false, false, true}},
      {{{"type", 7}}, {true, false, false, false}},
      {json::object(), {true, false, false, false}},
  };
  // The first entry is true in every case: a line of a kind without a tab of its own must still be
  // reachable somewhere.
  for (const Case& c : cases) {
    LinePtr l = line(c.record);
    ASSERT_TRUE(l);
    for (int tab = 0; tab < kLineTabCount; ++tab)
      EXPECT_EQ(lineInTab(*l, tab), c.inTabs[tab]) << c.record.dump() << " tab " << tab;
  }
}

}  // namespace
}  // namespace mirel
