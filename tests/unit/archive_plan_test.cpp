#include "api/archive_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/archive_names.h"

namespace {

WalkedChild child(std::string name, std::uint32_t permissions, std::size_t folder = WalkedChild::kNoFolder) {
  WalkedChild c;
  c.Entry.Name = std::move(name);
  c.Entry.HasPermissions = true;
  c.Entry.Permissions = permissions;
  c.Folder = folder;
  return c;
}

std::vector<std::string> paths(const ArchivePlan& plan) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < plan.Entries.size(); ++i) out.push_back(plan.path(i));
  return out;
}

TEST(ArchiveNames, RefusesWhatCouldLeadOut) {
  for (const char* name : {"", ".", "..", "a/b", "..\\x", "a\\b", "x\\"}) {
    EXPECT_FALSE(archiveNameProblem(name).empty()) << name;
  }
  EXPECT_FALSE(archiveNameProblem(std::string("a\0b", 3)).empty());
  for (const char* name : {"a", "...", ".x", "a b", "a:b", "\xCE\xA3"}) EXPECT_TRUE(archiveNameProblem(name).empty()) << name;
}

// Zip's names end at 65,535 bytes: a path of that length is kept, one byte more is left out and
// named, a folder with everything under it.
TEST(ArchivePlan, LeavesOutWhatThePathLimitCannotHoldAndNamesIt) {
  const std::string fits(kZipMaxPathBytes, 'f');
  const std::string over(kZipMaxPathBytes + 1, 'o');
  FolderTree tree;
  tree.Folders.resize(3);
  tree.Folders[0].Children = {child(fits, 0100644), child(over, 0100644), child("d", 040755, 1),
                              child("a\\b", 0100644)};
  tree.Folders[1] = WalkedFolder{.Parent = 0, .Slot = 2, .PathBytes = 1, .Depth = 1, .Children = {}};
  tree.Folders[1].Children = {child(std::string(kZipMaxPathBytes - 1, 's'), 040755, 2), child("x", 0100644)};
  tree.Folders[2] = WalkedFolder{.Parent = 1, .Slot = 0, .PathBytes = kZipMaxPathBytes + 1, .Depth = 2, .Children = {}};
  tree.Folders[2].Children = {child("under", 0100644)};

  const ArchivePlan plan = planArchive(std::move(tree), false, kZipMaxPathBytes);
  EXPECT_EQ(paths(plan), (std::vector<std::string>{fits, "d", "d/x"}));
  ASSERT_EQ(plan.Notes.size(), 3u);
  EXPECT_EQ(plan.Notes[0], over + ": left out: its path is 65536 bytes long, more than the 65535 the archive holds");
  EXPECT_EQ(plan.Notes[1], "d/" + std::string(kZipMaxPathBytes - 1, 's') +
                               ": left out with all it holds: its path is 65536 bytes long, more than the 65535 "
                               "the archive holds");
  EXPECT_EQ(plan.Notes[2], "a\\b: left out: its name holds a backslash, which some extractors take for a separator");
}

}  // namespace
