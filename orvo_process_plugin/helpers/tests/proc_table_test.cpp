// Reading /proc's per-process texts, including command names that look like fields.
#include <gtest/gtest.h>

#include <unistd.h>

#include "posix/proc_table.h"

namespace posix = orvo_process_plugin::helpers::posix;

namespace {

// The command name is free text that may hold spaces, digits and parentheses, so only the last ')'
// marks where it ends. In "42 (x) 1 2 (y) S 55 0" the rest is " S 55 0", and its second field
// gives 55. A missing or non-numeric parent gives nullopt, while 0 is a real answer.
TEST(ProcTable, ParentComesAfterTheLastParenthesis) {
  const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
      {"42 (bash) S 7 42 42 0 -1", 7},
      {"42 (my prog) R 100 1 1", 100},
      {"42 (a) b) S 9 1 1", 9},        // name "a) b"
      {"42 (x) 1 2 (y) S 55 0", 55},   // name "x) 1 2 (y"
      {"42 ()) S 3 0\n", 3},
      {"42 (bash) S 12345678\n", 12345678},
      {"42 bash S 7", std::nullopt},
      {"42 (bash) S", std::nullopt},
      {"42 (bash) S x7", std::nullopt},
      {"", std::nullopt},
      {")(", std::nullopt},
  };
  for (const auto& [stat, parent] : cases) EXPECT_EQ(posix::parentFromStat(stat), parent) << stat;
}

// Linux appends " (deleted)", with its space, to the link of a removed executable. A file really
// named "(deleted)" has a slash before it instead and keeps its name.
TEST(ProcTable, ExeNameIsTheLastComponentWithoutDeletedMark) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/bash", "bash"},
      {"/opt/My App/run me", "run me"},
      {"/tmp/old (deleted)", "old"},
      {"/tmp/(deleted)", "(deleted)"},
      {"plain", "plain"},
  };
  for (const auto& [link, name] : cases) EXPECT_EQ(posix::exeNameFromLink(link), name) << link;
}

TEST(ProcTable, ListsThisProcessWithItsParent) {
  const auto entries = posix::readProcesses();
  const auto self = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.pid == getpid(); });
  ASSERT_NE(self, entries.end());
  EXPECT_EQ(self->parentPid, getppid());
  char link[4096] = {};
  // readlink writes no terminator; the byte held back stays zero and ends the text.
  ASSERT_GT(readlink("/proc/self/exe", link, sizeof(link) - 1), 0);
  EXPECT_EQ(self->exeName, posix::exeNameFromLink(link));
}

}  // namespace
