// The watch's debounce: a path's changes are reported once it has been quiet for the delay,
// on a fake clock.

#include <gtest/gtest.h>

#include "plugins/fs/watch_debouncer.h"

namespace orvel {
namespace {

constexpr std::int64_t kDelay = 2000;

std::vector<std::string> Paths(const std::vector<FileChange>& changes) {
  std::vector<std::string> out;
  for (const FileChange& c : changes) out.push_back(c.path);
  return out;
}

using Strings = std::vector<std::string>;

TEST(DebounceQueue, ReportsAPathOnlyAfterItHasBeenQuietForTheDelay) {
  DebounceQueue q(kDelay);
  q.Add({"/w/a.txt", FileChangeKind::kModify}, 1000);
  EXPECT_TRUE(q.TakeDue(2999).empty());
  EXPECT_EQ(q.NextDue(), 3000);
  EXPECT_EQ(Paths(q.TakeDue(3000)), Strings{"/w/a.txt"});
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.NextDue(), std::nullopt);
}

TEST(DebounceQueue, EachChangeRestartsThePathsQuietTime) {
  // Saved three times in quick succession: one report, 2000 ms after the last save.
  DebounceQueue q(kDelay);
  q.Add({"/w/a.txt", FileChangeKind::kCreate}, 0);
  q.Add({"/w/a.txt", FileChangeKind::kModify}, 100);
  q.Add({"/w/a.txt", FileChangeKind::kModify}, 250);
  EXPECT_TRUE(q.TakeDue(2249).empty());
  std::vector<FileChange> due = q.TakeDue(2250);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].kind, FileChangeKind::kModify);  // the latest kind
}

TEST(DebounceQueue, PathsFallDueOnTheirOwnAndInTheOrderFirstSeen) {
  DebounceQueue q(kDelay);
  q.Add({"/w/b", FileChangeKind::kModify}, 0);
  q.Add({"/w/a", FileChangeKind::kModify}, 10);
  q.Add({"/w/c", FileChangeKind::kModify}, 1500);
  q.Add({"/w/b", FileChangeKind::kRemove}, 20);
  EXPECT_EQ(q.NextDue(), 2010);
  EXPECT_EQ(Paths(q.TakeDue(2020)), (Strings{"/w/b", "/w/a"}));
  EXPECT_EQ(q.NextDue(), 3500);
  EXPECT_EQ(Paths(q.TakeDue(3500)), Strings{"/w/c"});
}

TEST(DebounceQueue, APathChangedAgainAfterItsReportIsReportedAgain) {
  DebounceQueue q(kDelay);
  q.Add({"/w/a", FileChangeKind::kModify}, 0);
  EXPECT_EQ(q.TakeDue(2000).size(), 1u);
  q.Add({"/w/a", FileChangeKind::kModify}, 2100);
  EXPECT_TRUE(q.TakeDue(4099).empty());
  EXPECT_EQ(q.TakeDue(4100).size(), 1u);
}

}  // namespace
}  // namespace orvel
