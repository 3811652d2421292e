#include "dav/property_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dav/memory_property_store.h"
#include "dav/sqlite_property_store.h"

namespace {

namespace fs = std::filesystem;
using dav::CopyDepth;
using dav::DeadProperty;
using dav::PatchOutcome;
using dav::PropertyChange;
using dav::PropertyStore;
using dav::XmlName;

const XmlName kA{"http://example.com/ns", "a"};
const XmlName kB{"http://example.com/ns", "b"};
const XmlName kBare{"", "bare"};  // a property in no namespace

std::string fragment(const XmlName& n, std::string_view value) {
  return "<x:" + n.Name + " xmlns:x=\"" + n.Namespace + "\">" + std::string(value) + "</x:" + n.Name + ">";
}
PropertyChange set(const XmlName& n, std::string_view value) {
  return {.What = PropertyChange::Action::Set, .Name = n, .Fragment = fragment(n, value)};
}
PropertyChange drop(const XmlName& n) { return {.What = PropertyChange::Action::Remove, .Name = n, .Fragment = {}}; }

// A folder of its own under the temporary one, removed with what it holds.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vt_props_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ResourceKey, JoinsTheFolderAndTheClientsPathWithoutTrailingSlashes) {
  struct Case {
    std::string_view Folder, Path, Key;
  } const cases[] = {
      {"/srv/share", "/docs/a.txt", "/srv/share/docs/a.txt"},
      {"/srv/share", "/docs/", "/srv/share/docs"},  // a collection and its name without '/' are one
      {"/srv/share/", "/docs", "/srv/share/docs"},
      {"/srv/share", "/", "/srv/share"},
      {"/srv/share", "", "/srv/share"},
      {"/", "/a", "/a"},
      {"/", "/", "/"},
      {"", "/a/", "/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(dav::resourceKey(c.Folder, c.Path), c.Key) << c.Folder << " + " << c.Path;
}

TEST(ResourceKey, WithinAndRebaseRespectNameBoundaries) {
  struct Within {
    std::string_view Key, Root;
    bool Inside;
  } const within[] = {
      {"/a", "/a", true}, {"/a/b", "/a", true}, {"/ab", "/a", false}, {"/a0", "/a", false},
      {"/", "/", true},   {"/x", "/", true},    {"/a", "/a/b", false},
  };
  for (const Within& c : within) EXPECT_EQ(dav::isWithin(c.Key, c.Root), c.Inside) << c.Key << " in " << c.Root;
  struct Rebase {
    std::string_view Key, Root, To, Result;
  } const rebases[] = {
      {"/a/b/c", "/a", "/x", "/x/b/c"}, {"/a", "/a", "/x/y", "/x/y"}, {"/a/b", "/a", "/", "/b"},
      {"/b", "/", "/x", "/x/b"},        {"/", "/", "/x", "/x"},
  };
  for (const Rebase& c : rebases) EXPECT_EQ(dav::rebase(c.Key, c.Root, c.To), c.Result) << c.Key;
}

// Every behaviour of the interface, against both stores.
class PropertyStoreTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string_view(GetParam()) == "memory") {
      store_ = std::make_unique<dav::MemoryPropertyStore>();
    } else {
      auto opened = dav::SqlitePropertyStore::open((folder_.path() / "props.sqlite").string(), "u@h:22");
      ASSERT_TRUE(opened) << opened.error().Text;
      store_ = std::move(*opened);
    }
  }

  PropertyStore& store() { return *store_; }

  void put(std::string_view key, const XmlName& n, std::string_view value) {
    const PropertyChange change[] = {set(n, value)};
    ASSERT_EQ(store().apply(key, change), PatchOutcome::Applied);
  }
  // The names of the resource's properties, "a=value" per property, for short comparisons.
  std::vector<std::string> values(std::string_view key) {
    auto got = store().all(key);
    EXPECT_TRUE(got) << got.error().Text;
    std::vector<std::string> out;
    for (const DeadProperty& p : got.value_or(std::vector<DeadProperty>{})) out.push_back(p.Name.Name + "=" + p.Fragment);
    return out;
  }
  std::vector<std::string> valuesOf(const XmlName& n, std::string_view value) { return {n.Name + "=" + fragment(n, value)}; }

  TempFolder folder_;
  std::unique_ptr<PropertyStore> store_;
};

TEST_P(PropertyStoreTest, KeepsFragmentsExactlyAndFindsThemByName) {
  // High Unicode, markup and a quote in the value, a property in no namespace, a key with SQL in it.
  const std::string key = "/srv/it's'; DROP TABLE dead_properties; --/\xf0\x9f\x90\x88 c\xc3\xa4t";
  const PropertyChange changes[] = {
      set(kB, "<y:deep xmlns:y=\"urn:y\">\xf0\x90\x80\x80 &amp; \"q\"</y:deep>"),
      set(kA, "1"),
      {.What = PropertyChange::Action::Set, .Name = kBare, .Fragment = "<bare xmlns=\"\">v</bare>"},
  };
  ASSERT_EQ(store().apply(key, changes), PatchOutcome::Applied);

  auto all = store().all(key);
  ASSERT_TRUE(all) << all.error().Text;
  const std::vector<DeadProperty> expected = {
      {kBare, "<bare xmlns=\"\">v</bare>"},
      {kA, fragment(kA, "1")},
      {kB, fragment(kB, "<y:deep xmlns:y=\"urn:y\">\xf0\x90\x80\x80 &amp; \"q\"</y:deep>")},
  };
  EXPECT_EQ(*all, expected);  // ordered by namespace, then name

  const XmlName asked[] = {kB, {"http://example.com/other", "a"}, {"http://example.com/ns", "A"}, kA};
  auto named = store().named(key, asked);
  ASSERT_TRUE(named) << named.error().Text;
  const std::vector<DeadProperty> found = {expected[2], expected[1]};
  EXPECT_EQ(*named, found);  // in the order asked; other namespaces and other cases are other names

  EXPECT_TRUE(values("/srv/it's").empty());
  EXPECT_TRUE(values("/other").empty());
}

TEST_P(PropertyStoreTest, AppliesChangesInOrder) {
  struct Case {
    const char* Name;
    std::vector<PropertyChange> Changes;
    std::vector<std::string> After;
  } const cases[] = {
      {"set then remove", {set(kA, "1"), drop(kA)}, {}},
      {"remove then set", {drop(kA), set(kA, "2")}, valuesOf(kA, "2")},
      {"set twice: the last wins", {set(kA, "1"), set(kA, "3")}, valuesOf(kA, "3")},
      {"removing what is not there is no failure", {drop(kB)}, {}},
  };
  for (const Case& c : cases) {
    const std::string key = std::string("/r/") + c.Name;
    auto outcome = store().apply(key, c.Changes);
    ASSERT_TRUE(outcome) << c.Name << ": " << outcome.error().Text;
    EXPECT_EQ(*outcome, PatchOutcome::Applied) << c.Name;
    EXPECT_EQ(values(key), c.After) << c.Name;
  }
  put("/r/kept", kA, "old");
  EXPECT_EQ(values("/r/kept"), valuesOf(kA, "old"));
  put("/r/kept", kA, "new");
  EXPECT_EQ(values("/r/kept"), valuesOf(kA, "new"));
}

TEST_P(PropertyStoreTest, ChangesThatWouldExceedTheBoundApplyNone) {
  put("/r", kA, "kept");
  const std::string big(PropertyStore::kMaxBytesPerResource, 'x');
  const PropertyChange changes[] = {drop(kA), set(kB, "small"), set(kBare, big)};
  EXPECT_EQ(store().apply("/r", changes), PatchOutcome::TooLarge);
  EXPECT_EQ(values("/r"), valuesOf(kA, "kept"));  // nor the remove nor the first set took place

  // Up to the bound exactly is allowed: namespace, name and fragment count.
  const std::size_t room = PropertyStore::kMaxBytesPerResource - dav::propertyBytes(kA, fragment(kA, "kept")) -
                           kBare.Name.size();
  const PropertyChange fits[] = {{.What = PropertyChange::Action::Set, .Name = kBare, .Fragment = std::string(room, 'y')}};
  EXPECT_EQ(store().apply("/r", fits), PatchOutcome::Applied);
}

TEST_P(PropertyStoreTest, RefusesKeysNotInResourceKeyForm) {
  const PropertyChange changes[] = {set(kA, "1")};
  for (const std::string_view bad : {"", "a/b", "/a/"}) {
    EXPECT_FALSE(store().apply(bad, changes)) << bad;
    EXPECT_FALSE(store().all(bad)) << bad;
    EXPECT_FALSE(store().copy("/a", bad, CopyDepth::Resource)) << bad;
    EXPECT_FALSE(store().move(bad, "/a")) << bad;
    EXPECT_FALSE(store().remove(bad)) << bad;
  }
  EXPECT_TRUE(values("/a").empty());
}

// /a with a child and a grandchild, and neighbours whose names begin like it.
void fillTree(PropertyStore& store) {
  for (const std::string_view key : {"/a", "/a/b", "/a/b/c", "/ab", "/a0", "/a.", "/x", "/x/old"}) {
    const PropertyChange change[] = {set(kA, key)};
    ASSERT_EQ(store.apply(key, change), PatchOutcome::Applied) << key;
  }
}

TEST_P(PropertyStoreTest, AnyWithinLooksAtTheSubtreeAlone) {
  EXPECT_EQ(store().anyWithin("/"), false);
  fillTree(store());
  for (const std::string_view root : {"/", "/a", "/a/b", "/a/b/c", "/x"}) EXPECT_EQ(store().anyWithin(root), true) << root;
  for (const std::string_view root : {"/a/b/c/d", "/b", "/x/ol", "/a/c"}) EXPECT_EQ(store().anyWithin(root), false) << root;
  const PropertyChange removal[] = {{.What = PropertyChange::Action::Remove, .Name = kA, .Fragment = ""}};
  ASSERT_EQ(store().apply("/x/old", removal), PatchOutcome::Applied);
  ASSERT_EQ(store().apply("/x", removal), PatchOutcome::Applied);
  EXPECT_EQ(store().anyWithin("/x"), false);
  EXPECT_FALSE(store().anyWithin("/x/"));  // no key
}

TEST_P(PropertyStoreTest, RemoveTakesTheSubtreeAndNothingBeside) {
  fillTree(store());
  ASSERT_TRUE(store().remove("/a"));
  for (const std::string_view gone : {"/a", "/a/b", "/a/b/c"}) EXPECT_TRUE(values(gone).empty()) << gone;
  for (const std::string_view kept : {"/ab", "/a0", "/a.", "/x", "/x/old"}) {
    EXPECT_EQ(values(kept), valuesOf(kA, kept)) << kept;
  }
  ASSERT_TRUE(store().remove("/"));
  for (const std::string_view gone : {"/ab", "/a0", "/a.", "/x", "/x/old"}) EXPECT_TRUE(values(gone).empty()) << gone;
}

TEST_P(PropertyStoreTest, CopyReplacesTheDestinationAtEitherDepth) {
  fillTree(store());
  ASSERT_TRUE(store().copy("/a", "/x", CopyDepth::Resource));
  EXPECT_EQ(values("/x"), valuesOf(kA, "/a"));
  EXPECT_TRUE(values("/x/old").empty());  // the destination was replaced whole
  EXPECT_TRUE(values("/x/b").empty());    // depth 0 takes the resource alone

  ASSERT_TRUE(store().copy("/a", "/y/z", CopyDepth::Subtree));
  EXPECT_EQ(values("/y/z"), valuesOf(kA, "/a"));
  EXPECT_EQ(values("/y/z/b"), valuesOf(kA, "/a/b"));
  EXPECT_EQ(values("/y/z/b/c"), valuesOf(kA, "/a/b/c"));
  EXPECT_TRUE(values("/y/z0").empty());
  for (const std::string_view source : {"/a", "/a/b", "/a/b/c", "/ab"}) {
    EXPECT_EQ(values(source), valuesOf(kA, source)) << source;
  }

  // Onto its own parent: the source is read before the destination goes.
  ASSERT_TRUE(store().copy("/a/b", "/a", CopyDepth::Subtree));
  EXPECT_EQ(values("/a"), valuesOf(kA, "/a/b"));
  EXPECT_EQ(values("/a/c"), valuesOf(kA, "/a/b/c"));
  EXPECT_TRUE(values("/a/b").empty());

  EXPECT_FALSE(store().copy("/ab", "/ab/in", CopyDepth::Subtree));
  EXPECT_TRUE(values("/ab/in").empty());
}

TEST_P(PropertyStoreTest, MoveRenamesTheSubtree) {
  fillTree(store());
  ASSERT_TRUE(store().move("/a", "/x"));
  EXPECT_EQ(values("/x"), valuesOf(kA, "/a"));
  EXPECT_EQ(values("/x/b/c"), valuesOf(kA, "/a/b/c"));
  EXPECT_TRUE(values("/x/old").empty());
  for (const std::string_view gone : {"/a", "/a/b", "/a/b/c"}) EXPECT_TRUE(values(gone).empty()) << gone;
  for (const std::string_view kept : {"/ab", "/a0", "/a."}) EXPECT_EQ(values(kept), valuesOf(kA, kept)) << kept;

  ASSERT_TRUE(store().move("/x", "/x"));
  EXPECT_EQ(values("/x"), valuesOf(kA, "/a"));
  EXPECT_FALSE(store().move("/x", "/x/b/inside"));
  EXPECT_EQ(values("/x/b"), valuesOf(kA, "/a/b"));

  // Names that are not UTF-8 are keys like the others (SFTP names are bytes).
  put("/\xff\xfe", kA, "v");
  put("/\xff\xfe/\x80", kB, "w");
  ASSERT_TRUE(store().move("/\xff\xfe", "/n"));
  EXPECT_EQ(values("/n/\x80"), valuesOf(kB, "w"));
  EXPECT_TRUE(values("/\xff\xfe").empty());
}

TEST_P(PropertyStoreTest, CallsFromManyThreadsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "/t" + std::to_string(t) + "/" + std::to_string(i);
        const PropertyChange change[] = {set(kA, key)};
        EXPECT_EQ(store().apply(key, change), PatchOutcome::Applied);
        EXPECT_EQ(store().all(key)->size(), 1U);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(values("/t" + std::to_string(t) + "/" + std::to_string(kEach - 1)).size(), 1U);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, PropertyStoreTest, testing::Values("memory", "sqlite"));

TEST(SqlitePropertyStore, KeepsPropertiesAcrossOpensInAPrivateFile) {
  TempFolder folder;
  const fs::path file = folder.path() / "state" / "vantorel" / "props.sqlite";
  {
    auto store = dav::SqlitePropertyStore::open(file.string(), "u@h:22");
    ASSERT_TRUE(store) << store.error().Text;
    const PropertyChange change[] = {set(kA, "1")};
    ASSERT_EQ((*store)->apply("/f", change), PatchOutcome::Applied);
  }
  auto again = dav::SqlitePropertyStore::open(file.string(), "u@h:22");
  ASSERT_TRUE(again) << again.error().Text;
  auto got = (*again)->all("/f");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1U);
  EXPECT_EQ((*got)[0].Fragment, fragment(kA, "1"));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
}

// Instances that share the file: those of one SFTP account see each other's properties, those of
// another account or server see none of them, even under the same server path.
TEST(SqlitePropertyStore, OneFileKeepsEachScopeApart) {
  EXPECT_EQ(dav::propertyScope("reader", "sftp.example", 2223), "reader@sftp.example:2223");
  EXPECT_EQ(dav::propertyScope("reader", "2001:db8::1", 22), "reader@[2001:db8::1]:22");

  TempFolder folder;
  const std::string file = (folder.path() / "shared.sqlite").string();
  auto first = dav::SqlitePropertyStore::open(file, "u@one:22");
  auto twin = dav::SqlitePropertyStore::open(file, "u@one:22");
  auto other = dav::SqlitePropertyStore::open(file, "u@two:22");
  ASSERT_TRUE(first && twin && other);
  const PropertyChange change[] = {set(kA, "1")};
  ASSERT_EQ((*first)->apply("/home/u/f", change), PatchOutcome::Applied);
  ASSERT_EQ((*other)->apply("/home/u/g", change), PatchOutcome::Applied);

  EXPECT_EQ((*twin)->all("/home/u/f")->size(), 1U);
  EXPECT_TRUE((*other)->all("/home/u/f")->empty());
  ASSERT_TRUE((*other)->remove("/"));
  EXPECT_EQ((*first)->all("/home/u/f")->size(), 1U);
  ASSERT_TRUE((*first)->move("/home/u", "/home/v"));
  EXPECT_EQ((*twin)->all("/home/v/f")->size(), 1U);
}

TEST(SqlitePropertyStore, RefusesWhatItCannotUseNamingThePath) {
  TempFolder folder;
  const fs::path garbage = folder.path() / "garbage";
  std::ofstream(garbage) << std::string(8192, 'g');
  const fs::path newer = folder.path() / "newer.sqlite";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const fs::path foreign = folder.path() / "foreign.sqlite";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE dead_properties (x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const fs::path blocked = folder.path() / "file" / "props.sqlite";
  std::ofstream(folder.path() / "file") << "not a folder";

  for (const fs::path& path : {folder.path(), garbage, newer, foreign, blocked}) {
    auto store = dav::SqlitePropertyStore::open(path.string(), "u@h:22");
    ASSERT_FALSE(store) << path;
    EXPECT_NE(store.error().Text.find(path.string()), std::string::npos) << store.error().Text;
  }
  EXPECT_FALSE(dav::SqlitePropertyStore::open("", "u@h:22"));
}

}  // namespace
