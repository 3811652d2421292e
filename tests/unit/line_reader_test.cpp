#include "base/line_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads from text, failing (ending) once failAt bytes have been given, and records each room size.
struct Source {
  explicit Source(std::string text, std::size_t failAt = std::string::npos) : Text(std::move(text)), FailAt(failAt) {}

  std::string Text;
  std::size_t FailAt;
  std::size_t Pos = 0;
  std::vector<std::size_t> Rooms;

  LineReader::Read reader() {
    return [this](std::span<std::byte> room, bool& ended) {
      Rooms.push_back(room.size());
      const std::size_t limit = std::min(Text.size(), FailAt);
      const std::size_t n = std::min(room.size(), limit - Pos);
      std::memcpy(room.data(), Text.data() + Pos, n);
      Pos += n;
      if (Pos == limit) ended = true;
      return n;
    };
  }
};

std::vector<std::string> allLines(Source& src, bool* cut = nullptr) {
  LineReader reader(src.reader());
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.emplace_back(*line);
  if (cut != nullptr) *cut = reader.cutAtLongLine();
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
  const std::pair<std::string, Lines> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"alpha\r\nbeta\n\ngamma", {"alpha", "beta", "", "gamma"}},
      {"a\r\r\nb\rc\r", {"a\r", "b\rc"}},
      {"last\n", {"last"}},
      {std::string("bin\0ary\n\xff", 9), {std::string("bin\0ary", 7), "\xff"}},
  };
  for (const auto& [text, want] : cases) {
    Source src{text};
    EXPECT_EQ(allLines(src), want) << text;
  }
}

TEST(LineReader, LinesUpTo65535BytesPassAndLongerOnesEndTheReading) {
  const std::string max(65535, 'x');
  const std::string over(65536, 'y');
  bool cut = true;
  Source fits{"a\n" + max + "\nb"};
  EXPECT_EQ(allLines(fits, &cut), (Lines{"a", max, "b"}));
  EXPECT_FALSE(cut);
  Source fitsCR{max.substr(1) + "\r\nb\n"};
  EXPECT_EQ(allLines(fitsCR), (Lines{max.substr(1), "b"}));
  Source lastFits{"a\n" + max};
  EXPECT_EQ(allLines(lastFits), (Lines{"a", max}));
  Source tooLong{"a\n" + over + "\nb\n"};
  EXPECT_EQ(allLines(tooLong, &cut), (Lines{"a"}));
  EXPECT_TRUE(cut);
  Source lastTooLong{"a\n" + over};
  cut = false;
  EXPECT_EQ(allLines(lastTooLong, &cut), (Lines{"a"}));
  EXPECT_TRUE(cut);
}

TEST(LineReader, BufferStartsAt4096AndDoubles) {
  Source src{std::string(10000, 'z') + "\n"};
  EXPECT_EQ(allLines(src).size(), 1u);
  ASSERT_GE(src.Rooms.size(), 3u);
  EXPECT_EQ(src.Rooms[0], 4096u);
  EXPECT_EQ(src.Rooms[1], 4096u);  // grown to 8192, the first 4096 kept
  EXPECT_EQ(src.Rooms[2], 8192u);  // grown to 16384
}

TEST(LineReader, AFailedReadKeepsWhatArrived) {
  Source src{"one\ntwo\nthree", 6};
  EXPECT_EQ(allLines(src), (Lines{"one", "tw"}));
}

}  // namespace
