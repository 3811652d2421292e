#include "frame/key_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

std::string entry(std::string_view name, std::string_view key) {
  return std::string(name) + " " + hashText(hashKey(key)) + " . read -\n";
}

// A keys file in a folder of its own, a steady clock the test moves, and the log lines kept.
struct Keys {
  Keys()
      : path(std::filesystem::temp_directory_path() /
             ("key_file_test." + std::to_string(::getpid()) + "." + std::to_string(made++))) {}
  ~Keys() { std::filesystem::remove(path); }

  void write(const std::string& text) const { std::ofstream(path, std::ios::trunc) << text; }
  KeyFile open() {
    return KeyFile(path.string(), std::string("api-key"), clock, [this](const std::string& l) { log.push_back(l); });
  }
  bool logged(std::string_view part) const {
    return std::ranges::any_of(log, [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  static inline int made = 0;
  std::filesystem::path path;
  std::chrono::steady_clock::time_point now{};
  Clock clock{.UnixSeconds = [] { return std::int64_t{0}; }, .Steady = [this] { return now; }};
  std::vector<std::string> log;
};

TEST(KeyFile, AReloadLeavesTheTableARequestHoldsAsItWas) {
  Keys k;
  k.write(entry("team-a", "key-a") + entry("team-b", "key-b"));
  KeyFile keys = k.open();
  EXPECT_TRUE(k.logged("read: 3 keys in force"));
  const std::shared_ptr<const KeyTable> held = keys.current();  // a request in flight
  const Principal* a = held->find("key-a");
  ASSERT_NE(a, nullptr);

  k.write(entry("team-b", "key-b"));
  keys.reload("SIGHUP");
  EXPECT_TRUE(k.logged("reloaded on SIGHUP: 2 keys in force"));
  EXPECT_EQ(keys.current()->find("key-a"), nullptr);
  EXPECT_NE(keys.current()->find("key-b"), nullptr);
  EXPECT_NE(keys.current()->find("api-key"), nullptr);
  // The request that started before still runs as team-a, whose entry is still there for it.
  EXPECT_EQ(held->find("key-a"), a);
  EXPECT_EQ(a->Name, "team-a");
}

TEST(KeyFile, ABrokenOrUnreadableFileKeepsTheKeysInForce) {
  Keys k;
  k.write(entry("team-a", "key-a"));
  KeyFile keys = k.open();
  k.write(entry("team-b", "key-b") + "team-c sha256:00 . read -\n");
  keys.reload("SIGHUP");
  EXPECT_TRUE(k.logged("line 2: refused: the hash is not 64 hex digits"));
  EXPECT_TRUE(k.logged("not reloaded on SIGHUP: 1 entry refused; keeping the 2 keys in force"));
  EXPECT_NE(keys.current()->find("key-a"), nullptr);
  EXPECT_EQ(keys.current()->find("key-b"), nullptr);

  std::filesystem::remove(k.path);
  keys.reload("SIGHUP");
  EXPECT_TRUE(k.logged("cannot be read (No such file or directory); keeping the 2 keys in force"));
  EXPECT_NE(keys.current()->find("key-a"), nullptr);
}

TEST(KeyFile, AtStartTheGoodEntriesServeAndAnUnreadableFileLeavesAPIKey) {
  Keys k;
  k.write(entry("team-a", "key-a") + "bad\n");
  KeyFile keys = k.open();
  EXPECT_TRUE(k.logged("line 2: refused: 1 fields"));
  EXPECT_NE(keys.current()->find("key-a"), nullptr);

  Keys none;
  KeyFile alone = none.open();
  EXPECT_TRUE(none.logged("cannot be read (No such file or directory); serving API_KEY alone"));
  EXPECT_EQ(alone.current()->size(), 1U);
}

TEST(KeyFile, AChangedFileIsReadAtTheFirstLookASecondAfterTheLast) {
  Keys k;
  k.write(entry("team-a", "key-a"));
  KeyFile keys = k.open();
  k.write(entry("team-a", "key-a") + entry("team-b", "key-b"));
  k.now += std::chrono::milliseconds(999);
  EXPECT_EQ(keys.current()->find("key-b"), nullptr);  // not looked at within the second
  k.now += std::chrono::milliseconds(1);
  EXPECT_NE(keys.current()->find("key-b"), nullptr);
  EXPECT_TRUE(k.logged("reloaded on a change of the file: 3 keys in force"));

  // A broken version is told of once, however often it is looked at, and the keys stay.
  k.write(entry("team-a", "key-a") + "broken\n");
  const std::size_t lines = k.log.size();
  for (int i = 0; i < 3; ++i) {
    k.now += std::chrono::seconds(1);
    EXPECT_NE(keys.current()->find("key-b"), nullptr);
  }
  EXPECT_EQ(k.log.size(), lines + 2);  // the entry's warning and the "not reloaded" line
}

}  // namespace
