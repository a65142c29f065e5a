// Matching one process table against many names: the rules of the lookup (exact name,
// every instance, direct children only, ascending distinct ids) hold for each name of one
// call, whatever the other names are.
#include <gtest/gtest.h>

#include "process_match.h"

namespace helpers = orvo_process_plugin::helpers;

namespace {

using Table = std::vector<helpers::ProcessRecord<std::string>>;
using Ids = std::vector<std::int32_t>;

const Table kTable = {
    {4, 0, "System"},
    {0, 0, "Idle"},          // its own parent
    {100, 4, "app.exe"},
    {250, 100, "helper.exe"},  // child of the first app.exe
    {260, 250, "grand.exe"},   // grandchild: not taken
    {90, 4, "app.exe"},        // a second instance, listed later with a lower id
    {95, 90, "app.exe"},       // its child runs the same program
    {300, 4, "App.exe"},
    {310, 4, "app.exe "},
};

TEST(ProcessMatch, EachNameGetsItsInstancesAndTheirDirectChildren) {
  struct Case {
    const char* name;
    Ids ids;
  };
  const Case cases[] = {
      {"app.exe", {90, 95, 100, 250}},
      {"helper.exe", {250, 260}},
      {"grand.exe", {260}},
      {"App.exe", {300}},
      {"app.exe ", {310}},
      {"APP.EXE", {}},
      {"app", {}},
      {"", {}},
      {"Idle", {0, 4}},  // the table's root lists every top process as its child
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.emplace_back(c.name);
  const auto result = helpers::matchProcesses(kTable, names);
  ASSERT_EQ(result.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(result[i], cases[i].ids) << cases[i].name;
}

TEST(ProcessMatch, RepeatedNamesAndAnEmptyTable) {
  EXPECT_EQ(helpers::matchProcesses(kTable, std::vector<std::string>{"grand.exe", "grand.exe"}),
            (std::vector<Ids>{{260}, {260}}));
  EXPECT_EQ(helpers::matchProcesses(Table{}, std::vector<std::string>{"app.exe"}), (std::vector<Ids>{{}}));
  EXPECT_TRUE(helpers::matchProcesses(kTable, std::vector<std::string>{}).empty());
}

}  // namespace
