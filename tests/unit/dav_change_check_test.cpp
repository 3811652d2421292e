#include "dav/change_check.h"

#include <gtest/gtest.h>

namespace {

// A resource's key is the key's folder on the server joined with the client's path, and a lock
// root's key maps back to the client's path its href is made from.
TEST(DavTree, KeysJoinTheFolderAndMapBack) {
  struct Case {
    const char* Folder;
    const char* Path;
    const char* Key;
  };
  const Case cases[] = {
      {"/srv/share", "/", "/srv/share"},
      {"/srv/share", "/a", "/srv/share/a"},
      {"/srv/share", "/a b/c", "/srv/share/a b/c"},
      {"/", "/", "/"},
      {"/", "/a/b", "/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Folder) + " " + c.Path);
    const dav::Tree tree{.Folder = c.Folder};
    EXPECT_EQ(tree.key(c.Path), c.Key);
    EXPECT_EQ(tree.clientPath(c.Key), c.Path);
  }
}

}  // namespace
