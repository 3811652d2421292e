#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sftp/attributes.h"
#include "sftp/messages.h"
#include "sftp/wire.h"
#include "sftp_fake_peer.h"

namespace {

using sftptest::Bytes;
using sftptest::hex;

// The payload of a whole packet: after the length field and the type byte.
std::span<const std::byte> payloadOf(const Bytes& packet) { return std::span(packet).subspan(5); }

TEST(SftpReader, ReadsBigEndianFieldsAndStrings) {
  Bytes in = hex(R"(
    7f                        # u8
    01 02 03 04               # u32
    01 02 03 04 05 06 07 08   # u64
    00 00 00 03 61 62 63      # string "abc"
    00 00 00 00               # empty string
  )");
  sftp::Reader r(in);
  EXPECT_EQ(r.readU8("a"), 0x7f);
  EXPECT_EQ(r.readU32("b"), 0x01020304u);
  EXPECT_EQ(r.readU64("c"), 0x0102030405060708u);
  EXPECT_EQ(r.readString("d"), "abc");
  EXPECT_EQ(r.readString("e"), "");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(SftpReader, FailureIsStickyAndNamesTheFirstField) {
  Bytes in = hex("00 00 00 01  00 00");  // a u32, then two bytes where a u32 is wanted
  sftp::Reader r(in);
  EXPECT_EQ(r.readU32("id"), 1u);
  EXPECT_EQ(r.readU32("code"), 0u);
  EXPECT_EQ(r.readU8("later"), 0u);  // bytes remain, but the reader has failed
  EXPECT_FALSE(r.ok());
  EXPECT_STREQ(r.failedField(), "code");
}

TEST(SftpReader, HostileStringLengthsFailWithoutReading) {
  for (const char* fixture : {"ff ff ff ff  61 62", "00 00 00 03  61 62", "80 00 00 00"}) {
    Bytes in = hex(fixture);
    sftp::Reader r(in);
    EXPECT_TRUE(r.readString("name").empty()) << fixture;
    EXPECT_FALSE(r.ok()) << fixture;
    EXPECT_STREQ(r.failedField(), "name") << fixture;
  }
}

TEST(SftpWriter, FramesAPacketWithItsLength) {
  Bytes packet = sftp::encodeInit(3);
  EXPECT_EQ(packet, hex(R"(
    00 00 00 05   # length
    01            # SSH_FXP_INIT
    00 00 00 03   # version 3, no extensions
  )"));
}

// Each fixture is a whole packet; parsing its payload and encoding the result must give it back.
struct RoundTrip {
  const char* Name;
  const char* Hex;
  std::function<Bytes(sftp::Reader&)> DecodeAndEncode;
};

std::vector<RoundTrip> roundTrips() {
  return {
      {"OPEN", R"(
        00 00 00 15         # length 21
        03                  # SSH_FXP_OPEN
        00 00 00 01         # id 1
        00 00 00 04 2f 61 2f 62   # filename "/a/b"
        00 00 00 01         # pflags SSH_FXF_READ
        00 00 00 00         # attrs: flags 0
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseOpen(r);
         EXPECT_EQ(m.Path, "/a/b");
         EXPECT_EQ(m.PFlags, sftp::SSH_FXF_READ);
         return sftp::encodeOpen(m);
       }},
      {"READ", R"(
        00 00 00 17         # length 23
        05                  # SSH_FXP_READ
        00 00 00 07         # id 7
        00 00 00 02 68 31   # handle "h1"
        00 00 00 00 00 01 00 00   # offset 65536
        00 00 80 00         # len 32768
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseRead(r);
         EXPECT_EQ(m.Id, 7u);
         EXPECT_EQ(m.Offset, 65536u);
         EXPECT_EQ(m.Length, 32768u);
         return sftp::encodeRead(m);
       }},
      {"STAT", R"(
        00 00 00 0a         # length 10
        11                  # SSH_FXP_STAT
        00 00 00 02         # id 2
        00 00 00 01 2e      # path "."
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseIdString(r);
         EXPECT_EQ(m.Value, ".");
         return sftp::encodeIdString(sftp::SSH_FXP_STAT, m.Id, m.Value);
       }},
      {"STATUS", R"(
        00 00 00 1a         # length 26
        65                  # SSH_FXP_STATUS
        00 00 00 09         # id 9
        00 00 00 04         # code SSH_FX_FAILURE
        00 00 00 07 46 61 69 6c 75 72 65   # message "Failure"
        00 00 00 02 65 6e   # language "en"
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseStatus(r);
         EXPECT_EQ(m.Code, sftp::SSH_FX_FAILURE);
         EXPECT_EQ(m.Message, "Failure");
         return sftp::encodeStatus(m);
       }},
      {"DATA", R"(
        00 00 00 0c         # length 12
        67                  # SSH_FXP_DATA
        00 00 00 03         # id 3
        00 00 00 03 00 ff 0a   # data, binary
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseData(r);
         EXPECT_EQ(Bytes(m.Data.begin(), m.Data.end()), hex("00 ff 0a"));
         return sftp::encodeData(m);
       }},
      {"NAME", R"(
        00 00 00 3e         # length 62
        68                  # SSH_FXP_NAME
        00 00 00 04         # id 4
        00 00 00 02         # count 2
        00 00 00 03 73 75 62      # filename "sub"
        00 00 00 01 64            # longname "d"
        00 00 00 0c               # flags PERMISSIONS | ACMODTIME
        00 00 41 ed               # permissions 040755
        00 00 00 01 65 5f 00 00   # atime 1, mtime 0x655f0000
        00 00 00 05 61 2e 63 73 76   # filename "a.csv"
        00 00 00 00               # longname ""
        00 00 00 01               # flags SIZE
        ff ff ff ff ff ff ff ff   # size 2^64-1
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseName(r);
         EXPECT_EQ(m.Names.size(), 2u);
         if (m.Names.size() == 2) {
           EXPECT_EQ(m.Names[0].Filename, "sub");
           EXPECT_TRUE(m.Names[0].Attrs.isDirectory());
           EXPECT_EQ(m.Names[0].Attrs.Mtime, 0x655f0000u);
           EXPECT_EQ(m.Names[1].Filename, "a.csv");
           EXPECT_EQ(m.Names[1].Attrs.Size, UINT64_MAX);
           EXPECT_FALSE(m.Names[1].Attrs.isDirectory());
         }
         return sftp::encodeName(m);
       }},
      {"ATTRS", R"(
        00 00 00 33         # length 51
        69                  # SSH_FXP_ATTRS
        00 00 00 05         # id 5
        80 00 00 0f         # flags: all five
        00 00 00 00 00 00 80 01   # size 32769
        00 00 03 e8 00 00 00 64   # uid 1000, gid 100
        00 00 81 a4               # permissions 0100644
        00 00 00 0a 00 00 00 0b   # atime 10, mtime 11
        00 00 00 01               # extended count 1
        00 00 00 01 78 00 00 00 01 79   # "x" = "y"
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseAttrs(r);
         EXPECT_TRUE(m.Attrs.isRegular());
         EXPECT_EQ(m.Attrs.Size, 32769u);
         EXPECT_EQ(m.Attrs.Uid, 1000u);
         EXPECT_EQ(m.Attrs.Extended.size(), 1u);
         return sftp::encodeAttrs(m);
       }},
      {"HANDLE", R"(
        00 00 00 0b         # length 11
        66                  # SSH_FXP_HANDLE
        00 00 00 06         # id 6
        00 00 00 02 00 01   # handle, binary
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseIdString(r);
         return sftp::encodeIdString(sftp::SSH_FXP_HANDLE, m.Id, m.Value);
       }},
      {"WRITE", R"(
        00 00 00 1a         # length 26
        06                  # SSH_FXP_WRITE
        00 00 00 08         # id 8
        00 00 00 02 68 31   # handle "h1"
        00 00 00 01 00 00 00 00   # offset 2^32
        00 00 00 03 00 ff 0a      # data, binary
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseWrite(r);
         EXPECT_EQ(m.Offset, 1ull << 32);
         EXPECT_EQ(Bytes(m.Data.begin(), m.Data.end()), hex("00 ff 0a"));
         EXPECT_EQ(sftp::writeOverhead(m.Handle) + m.Data.size(), 30u);
         return sftp::encodeWrite(m);
       }},
      {"MKDIR", R"(
        00 00 00 12         # length 18
        0e                  # SSH_FXP_MKDIR
        00 00 00 0a         # id 10
        00 00 00 01 64      # path "d"
        00 00 00 04         # attrs: flags PERMISSIONS
        00 00 01 ed         # permissions 0755
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parsePathAttrs(r);
         EXPECT_EQ(m.Path, "d");
         EXPECT_EQ(m.Attrs.Permissions, 0755u);
         return sftp::encodePathAttrs(sftp::SSH_FXP_MKDIR, m);
       }},
      {"RENAME", R"(
        00 00 00 12         # length 18
        12                  # SSH_FXP_RENAME
        00 00 00 0b         # id 11
        00 00 00 02 2f 61   # oldpath "/a"
        00 00 00 03 2f 62 63   # newpath "/bc"
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseRename(r);
         EXPECT_EQ(m.From, "/a");
         EXPECT_EQ(m.To, "/bc");
         return sftp::encodeRename(m);
       }},
      {"EXTENDED posix-rename", R"(
        00 00 00 2b         # length 43
        c8                  # SSH_FXP_EXTENDED
        00 00 00 0c         # id 12
        00 00 00 18 70 6f 73 69 78 2d 72 65 6e 61 6d 65 40 6f 70 65 6e 73 73 68 2e 63 6f 6d
                            # "posix-rename@openssh.com"
        00 00 00 01 61      # oldpath "a"
        00 00 00 01 62      # newpath "b"
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseExtended(r);
         EXPECT_EQ(m.Name, sftp::kPosixRename);
         sftp::Reader data(m.Data);
         sftp::RenameRequest rename{.Id = m.Id, .From = data.readString("oldpath"), .To = data.readString("newpath")};
         if (!data.ok() || data.remaining() != 0) r.fail("data");
         return sftp::encodePosixRename(rename);
       }},
      {"EXTENDED fsync", R"(
        00 00 00 20         # length 32
        c8                  # SSH_FXP_EXTENDED
        00 00 00 0d         # id 13
        00 00 00 11 66 73 79 6e 63 40 6f 70 65 6e 73 73 68 2e 63 6f 6d   # "fsync@openssh.com"
        00 00 00 02 68 31   # handle "h1"
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseExtended(r);
         EXPECT_EQ(m.Name, sftp::kFsync);
         sftp::Reader data(m.Data);
         std::string_view handle = data.readString("handle");
         if (!data.ok() || data.remaining() != 0) r.fail("data");
         return sftp::encodeFsync(m.Id, handle);
       }},
      {"EXTENDED limits", R"(
        00 00 00 1b         # length 27
        c8                  # SSH_FXP_EXTENDED
        00 00 00 0e         # id 14
        00 00 00 12 6c 69 6d 69 74 73 40 6f 70 65 6e 73 73 68 2e 63 6f 6d   # "limits@openssh.com", no data
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseExtended(r);
         EXPECT_EQ(m.Name, sftp::kLimits);
         EXPECT_TRUE(m.Data.empty());
         return sftp::encodeLimits(m.Id);
       }},
      {"EXTENDED copy-data", R"(
        00 00 00 36         # length 54
        c8                  # SSH_FXP_EXTENDED
        00 00 00 0f         # id 15
        00 00 00 09 63 6f 70 79 2d 64 61 74 61   # "copy-data"
        00 00 00 02 72 31         # read-from-handle "r1"
        00 00 00 00 00 00 10 00   # read-from-offset 4096
        00 00 00 00 00 00 00 00   # read-data-length 0: to the end
        00 00 00 02 77 31         # write-to-handle "w1"
        00 00 00 00 00 00 00 07   # write-to-offset 7
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseExtended(r);
         EXPECT_EQ(m.Name, sftp::kCopyData);
         sftp::Reader data(m.Data);
         sftp::CopyDataRequest c = sftp::parseCopyData(data);
         if (!data.ok() || data.remaining() != 0) r.fail("data");
         c.Id = m.Id;
         EXPECT_EQ(c.ReadHandle, "r1");
         EXPECT_EQ(c.ReadOffset, 4096u);
         EXPECT_EQ(c.Length, 0u);
         EXPECT_EQ(c.WriteHandle, "w1");
         EXPECT_EQ(c.WriteOffset, 7u);
         return sftp::encodeCopyData(c);
       }},
      {"EXTENDED_REPLY limits", R"(
        00 00 00 25         # length 37
        c9                  # SSH_FXP_EXTENDED_REPLY
        00 00 00 0e         # id 14
        00 00 00 00 00 04 00 00   # max-packet-length 262144
        00 00 00 00 00 03 fc 00   # max-read-length 261120
        00 00 00 00 00 03 fc 00   # max-write-length 261120
        00 00 00 00 00 00 00 00   # max-open-handles: no limit stated
       )",
       [](sftp::Reader& r) {
         auto m = sftp::parseLimitsReply(r);
         EXPECT_EQ(m.MaxPacket, 262144u);
         EXPECT_EQ(m.MaxWrite, 261120u);
         EXPECT_EQ(m.MaxHandles, 0u);
         return sftp::encodeLimitsReply(m);
       }},
  };
}

TEST(SftpMessages, DecodeThenEncodeGivesTheFixtureBack) {
  for (const auto& c : roundTrips()) {
    SCOPED_TRACE(c.Name);
    Bytes packet = hex(c.Hex);
    ASSERT_EQ(packet.size(), 4 + sftp::Reader(packet).readU32("length")) << "fixture length field";
    sftp::Reader r(payloadOf(packet));
    Bytes again = c.DecodeAndEncode(r);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(again, packet);
  }
}

TEST(SftpMessages, EveryTruncationFails) {
  for (const auto& c : roundTrips()) {
    Bytes packet = hex(c.Hex);
    auto payload = payloadOf(packet);
    for (std::size_t n = 0; n < payload.size(); ++n) {
      sftp::Reader r(payload.first(n));
      testing::ScopedTrace trace(__FILE__, __LINE__, std::string(c.Name) + " cut at " + std::to_string(n));
      // A STATUS may end after its code or its message: the earliest drafts send neither text.
      bool statusBoundary = std::string_view(c.Name) == "STATUS" && (n == 8 || n == 19);
      testing::TestPartResultArray ignored;
      {
        testing::ScopedFakeTestPartResultReporter quiet(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &ignored);
        c.DecodeAndEncode(r);
      }
      EXPECT_EQ(r.ok(), statusBoundary);
    }
  }
}

TEST(SftpMessages, VersionKeepsWholeExtensionPairsOnly) {
  Bytes payload = hex(R"(
    00 00 00 03                 # version 3
    00 00 00 01 61 00 00 00 01 62   # "a" = "b"
    00 00 00 05 63              # a pair cut short
  )");
  sftp::Reader r(payload);
  auto m = sftp::parseVersion(r);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(m.Version, 3u);
  ASSERT_EQ(m.Extensions.size(), 1u);
  EXPECT_EQ(m.Extensions[0], (sftp::ExtensionPair{"a", "b"}));
}

TEST(SftpMessages, HostileCountsFailBeforeAllocating) {
  struct Case {
    const char* Name;
    const char* Hex;
    std::function<void(sftp::Reader&)> Parse;
    const char* Field;
  };
  const Case cases[] = {
      {"NAME count", "00 00 00 01  ff ff ff ff  00 00 00 00", [](sftp::Reader& r) { sftp::parseName(r); },
       "count"},
      {"extended count", "00 00 00 01  80 00 00 00  ff ff ff ff  00 00 00 00 00 00 00 00",
       [](sftp::Reader& r) { sftp::parseAttrs(r); }, "attrs extended count"},
      {"DATA length", "00 00 00 01  ff ff ff ff  00", [](sftp::Reader& r) { sftp::parseData(r); }, "data"},
  };
  for (const auto& c : cases) {
    Bytes in = hex(c.Hex);
    sftp::Reader r(in);
    c.Parse(r);
    EXPECT_FALSE(r.ok()) << c.Name;
    EXPECT_STREQ(r.failedField(), c.Field) << c.Name;
  }
}

TEST(SftpAttributes, EveryFlagCombinationRoundTripsAndEveryCutFails) {
  const std::uint32_t flags[] = {sftp::SSH_FILEXFER_ATTR_SIZE, sftp::SSH_FILEXFER_ATTR_UIDGID,
                                 sftp::SSH_FILEXFER_ATTR_PERMISSIONS, sftp::SSH_FILEXFER_ATTR_ACMODTIME,
                                 sftp::SSH_FILEXFER_ATTR_EXTENDED};
  for (unsigned mask = 0; mask < 32; ++mask) {
    sftp::Attributes a;
    std::size_t expectedSize = 4;
    for (unsigned bit = 0; bit < 5; ++bit) {
      if ((mask & (1u << bit)) != 0) a.Flags |= flags[bit];
    }
    if (a.has(sftp::SSH_FILEXFER_ATTR_SIZE)) a.Size = 0x1122334455667788, expectedSize += 8;
    if (a.has(sftp::SSH_FILEXFER_ATTR_UIDGID)) a.Uid = 1, a.Gid = 2, expectedSize += 8;
    if (a.has(sftp::SSH_FILEXFER_ATTR_PERMISSIONS)) a.Permissions = 0100600, expectedSize += 4;
    if (a.has(sftp::SSH_FILEXFER_ATTR_ACMODTIME)) a.Atime = 3, a.Mtime = 4, expectedSize += 8;
    if (a.has(sftp::SSH_FILEXFER_ATTR_EXTENDED)) {
      a.Extended = {{"k1", "v1"}, {"k2", ""}};
      expectedSize += 4 + (4 + 2 + 4 + 2) + (4 + 2 + 4);
    }
    sftp::Writer w;
    sftp::writeAttributes(w, a);
    const Bytes& encoded = w.bytes();
    ASSERT_EQ(encoded.size(), expectedSize) << "mask " << mask;

    sftp::Reader r(encoded);
    EXPECT_EQ(sftp::readAttributes(r), a) << "mask " << mask;
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);

    for (std::size_t n = 0; n < encoded.size(); ++n) {
      sftp::Reader cut{std::span(encoded).first(n)};
      sftp::readAttributes(cut);
      EXPECT_FALSE(cut.ok()) << "mask " << mask << " cut at " << n;
    }
  }
}

TEST(SftpAttributes, UndefinedFlagBitsCarryNoFields) {
  Bytes in = hex("00 00 00 10  00 00 00 01");  // flag 0x10, then an unrelated field
  sftp::Reader r(in);
  auto a = sftp::readAttributes(r);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(a.Flags, 0x10u);
  EXPECT_EQ(r.remaining(), 4u);
}

TEST(SftpMessages, PacketTypeNames) {
  EXPECT_EQ(sftp::packetTypeName(sftp::SSH_FXP_STATUS), "SSH_FXP_STATUS");
  EXPECT_EQ(sftp::packetTypeName(sftp::SSH_FXP_VERSION), "SSH_FXP_VERSION");
  EXPECT_EQ(sftp::packetTypeName(sftp::SSH_FXP_EXTENDED_REPLY), "SSH_FXP_EXTENDED_REPLY");
  EXPECT_EQ(sftp::packetTypeName(0), "unknown");
  EXPECT_EQ(sftp::packetTypeName(21), "unknown");
  EXPECT_EQ(sftp::packetTypeName(106), "unknown");
}

}  // namespace
