#include "sftp/folder_lister.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sftp/client.h"
#include "sftp_fake_peer.h"

namespace {

using sftptest::FakePeer;

sftp::NameEntry name(std::string filename) {
  return {.Filename = std::move(filename), .Longname = "", .Attrs = {}};
}

// Names of one page: "." and ".." first, as servers send them, then the given ones.
std::vector<sftp::NameEntry> page(const std::vector<std::string>& names, bool dots = false) {
  std::vector<sftp::NameEntry> out;
  if (dots) out = {name("."), name("..")};
  for (const auto& n : names) out.push_back(name(n));
  return out;
}

class FolderListerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = sftp::Client::start(peer_);
    ASSERT_TRUE(started.has_value());
    client_ = std::move(*started);
  }

  // Lists root and, as their listings come in, every folder whose name starts with "d", the way a
  // walk does; the listings by path.
  std::map<std::string, sftp::FolderLister::Listed> walk(std::size_t maxNames, std::size_t concurrent,
                                                         bool checked = false) {
    sftp::FolderLister lister(*client_, maxNames, concurrent, SIZE_MAX, checked);
    std::vector<std::string> paths = {"/r"};
    lister.add("/r", 0);
    std::map<std::string, sftp::FolderLister::Listed> out;
    while (auto listed = lister.next()) {
      const std::string path = paths.at(listed->Tag);
      for (const auto& n : listed->Names) {
        if (n.Filename.starts_with("d")) {
          paths.push_back(path + "/" + n.Filename);
          lister.add(paths.back(), paths.size() - 1);
        }
      }
      out[path] = std::move(*listed);
    }
    finished_ = lister.finished();
    return out;
  }

  static std::vector<std::string> namesOf(const sftp::FolderLister::Listed& l) {
    std::vector<std::string> out;
    for (const auto& n : l.Names) out.push_back(n.Filename);
    return out;
  }

  FakePeer peer_;
  std::unique_ptr<sftp::Client> client_;
  bool finished_ = false;
};

TEST_F(FolderListerTest, ListsEveryFolderWithItsPagesInOrderAndReportsWhatFails) {
  peer_.dirs["/r"] = {page({"d1", "d2", "dmissing", "f1"}, true)};
  peer_.dirs["/r/d1"] = {page({"a", "b"}, true), page({"c"}), page({"d3"})};
  peer_.dirs["/r/d2"] = {};
  peer_.dirs["/r/d1/d3"] = {page({"deep"})};
  const auto got = walk(1000, 16);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(namesOf(got.at("/r")), (std::vector<std::string>{"d1", "d2", "dmissing", "f1"}));
  EXPECT_EQ(namesOf(got.at("/r/d1")), (std::vector<std::string>{"a", "b", "c", "d3"}));
  EXPECT_TRUE(got.at("/r/d2").Names.empty());
  EXPECT_EQ(namesOf(got.at("/r/d1/d3")), (std::vector<std::string>{"deep"}));
  EXPECT_EQ(got.at("/r/dmissing").Err->Text, "file does not exist");
  // "/r/d1/d3/deep" starts with "d" too, and is no folder on the server.
  EXPECT_EQ(got.at("/r/d1/d3/deep").Err->Text, "file does not exist");
  for (const auto& [path, l] : got) {
    if (!path.ends_with("missing") && !path.ends_with("deep")) {
      EXPECT_FALSE(l.Err.has_value()) << path;
    }
  }
  EXPECT_TRUE(finished_);
  // Every folder that opened is closed.
  EXPECT_EQ(peer_.count(sftp::SSH_FXP_CLOSE), 4u);
  EXPECT_TRUE(client_->settle());
  EXPECT_TRUE(client_->idle());
}

TEST_F(FolderListerTest, ManyFoldersShareRoundTrips) {
  std::vector<std::string> subfolders;
  for (int i = 0; i < 48; ++i) {
    subfolders.push_back("d" + std::to_string(i));
    peer_.dirs["/r/" + subfolders.back()] = {page({"f"})};
  }
  peer_.dirs["/r"] = {page(subfolders)};
  const auto got = walk(1000, 16);
  EXPECT_EQ(got.size(), 49u);
  // One folder after the other would wait twice per folder: 98 round trips.
  EXPECT_LE(peer_.roundTrips, 12u);
}

// A writer of the folder swaps sub-folders with a link to a folder outside at each step of the
// check: no name of the outside folder is handed out, whether or not the server can FSTAT a
// folder's handle (OpenSSH cannot: then the "." entry shows the change).
TEST_F(FolderListerTest, CheckedEachFolderIsResolvedRightBeforeItsOpenAndItsHandleChecked) {
  for (const bool fstatDirs : {true, false}) {
    SCOPED_TRACE(fstatDirs);
    peer_ = FakePeer{};
    SetUp();
    peer_.fstatDirs = fstatDirs;
    sftp::Attributes outside;
    outside.Flags = sftp::SSH_FILEXFER_ATTR_PERMISSIONS | sftp::SSH_FILEXFER_ATTR_ACMODTIME;
    outside.Permissions = 040755;
    outside.Mtime = 1000000000;
    peer_.dirAttrs["/out"] = outside;
    peer_.dirs["/out"] = {{{.Filename = ".", .Longname = "", .Attrs = outside}, name("secret")}};
    peer_.dirs["/r"] = {page({"dlinked", "dswapped", "dback", "dplain"})};
    sftp::Attributes inside = outside;
    inside.Mtime = 1700000000;
    for (const char* d : {"/r/dswapped", "/r/dback", "/r/dplain"}) {
      peer_.dirs[d] = {page({"inside"}, true)};
      peer_.dirAttrs[d] = inside;
    }
    peer_.links["/r/dlinked"] = "/out";
    // dswapped becomes a link right after its first LSTAT; dback too, and goes back right after
    // its OPENDIR followed the link, so that the LSTAT behind it finds the folder again.
    std::set<std::string> swapped;
    peer_.intercept = [&](FakePeer& peer, const sftptest::Request& r) {
      sftp::Reader in(r.Payload);
      const std::string path(sftp::parseIdString(in).Value);
      if (path != "/r/dswapped" && path != "/r/dback") return false;
      if (r.Type == sftp::SSH_FXP_LSTAT && swapped.insert(path).second) {
        peer.send(sftp::encodeAttrs({.Id = r.Id, .Attrs = *peer.attrsOf(path)}), &r);
        peer.links[path] = "/out";
        return true;
      }
      if (r.Type == sftp::SSH_FXP_OPENDIR && path == "/r/dback") {
        peer.send(sftp::encodeIdString(sftp::SSH_FXP_HANDLE, r.Id, "d/out"), &r);
        peer.links.erase(path);
        return true;
      }
      return false;
    };
    const auto got = walk(1000, 16, true);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(namesOf(got.at("/r/dplain")), std::vector<std::string>{"inside"});
    const std::map<std::string, std::string> refused = {
        {"/r/dlinked", "it resolves to another path now"},
        {"/r/dswapped", "a symbolic link is there now"},
        {"/r/dback", "its modification time differs"},
    };
    for (const auto& [path, why] : refused) {
      SCOPED_TRACE(path);
      EXPECT_TRUE(got.at(path).Names.empty());
      ASSERT_TRUE(got.at(path).Err.has_value());
      EXPECT_EQ(got.at(path).Err->Text, "The folder changed while it was opened (" + why + "); try again");
      EXPECT_EQ(got.at(path).Err->Kind, ErrorKind::Changed);
    }
    EXPECT_TRUE(finished_);
    EXPECT_TRUE(client_->settle());
    EXPECT_TRUE(client_->idle());
  }
}

TEST_F(FolderListerTest, TheLimitCountsTheNamesOfAllFolders) {
  peer_.dirs["/r"] = {page({"d1", "d2"})};
  peer_.dirs["/r/d1"] = {page({"a", "b", "c"})};
  peer_.dirs["/r/d2"] = {page({"x", "y", "z"})};
  const auto got = walk(6, 16);
  std::size_t tooMany = 0;
  std::size_t names = 0;
  for (const auto& [path, l] : got) {
    tooMany += l.TooMany;
    names += l.Names.size();
    if (l.TooMany) {
      EXPECT_EQ(l.Err->Text, "the folders hold more than 6 entries");
    }
  }
  EXPECT_EQ(tooMany, 1u);
  EXPECT_EQ(names, 6u);
}

}  // namespace
