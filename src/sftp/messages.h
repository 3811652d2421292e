#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sftp/attributes.h"
#include "sftp/wire.h"

namespace sftp {

inline constexpr std::uint32_t kProtocolVersion = 3;

// The largest packet length (type byte and payload) that we accept from the server.
inline constexpr std::size_t kMaxPacketLength = 262144;

// The most file data one READ asks for.
inline constexpr std::uint32_t kMaxReadLength = 32768;

// Packet types of version 3.
inline constexpr std::uint8_t SSH_FXP_INIT = 1;
inline constexpr std::uint8_t SSH_FXP_VERSION = 2;
inline constexpr std::uint8_t SSH_FXP_OPEN = 3;
inline constexpr std::uint8_t SSH_FXP_CLOSE = 4;
inline constexpr std::uint8_t SSH_FXP_READ = 5;
inline constexpr std::uint8_t SSH_FXP_WRITE = 6;
inline constexpr std::uint8_t SSH_FXP_LSTAT = 7;
inline constexpr std::uint8_t SSH_FXP_FSTAT = 8;
inline constexpr std::uint8_t SSH_FXP_SETSTAT = 9;
inline constexpr std::uint8_t SSH_FXP_FSETSTAT = 10;
inline constexpr std::uint8_t SSH_FXP_OPENDIR = 11;
inline constexpr std::uint8_t SSH_FXP_READDIR = 12;
inline constexpr std::uint8_t SSH_FXP_REMOVE = 13;
inline constexpr std::uint8_t SSH_FXP_MKDIR = 14;
inline constexpr std::uint8_t SSH_FXP_RMDIR = 15;
inline constexpr std::uint8_t SSH_FXP_REALPATH = 16;
inline constexpr std::uint8_t SSH_FXP_STAT = 17;
inline constexpr std::uint8_t SSH_FXP_RENAME = 18;
inline constexpr std::uint8_t SSH_FXP_READLINK = 19;
inline constexpr std::uint8_t SSH_FXP_SYMLINK = 20;
inline constexpr std::uint8_t SSH_FXP_STATUS = 101;
inline constexpr std::uint8_t SSH_FXP_HANDLE = 102;
inline constexpr std::uint8_t SSH_FXP_DATA = 103;
inline constexpr std::uint8_t SSH_FXP_NAME = 104;
inline constexpr std::uint8_t SSH_FXP_ATTRS = 105;
inline constexpr std::uint8_t SSH_FXP_EXTENDED = 200;
inline constexpr std::uint8_t SSH_FXP_EXTENDED_REPLY = 201;

// Status codes of version 3.
inline constexpr std::uint32_t SSH_FX_OK = 0;
inline constexpr std::uint32_t SSH_FX_EOF = 1;
inline constexpr std::uint32_t SSH_FX_NO_SUCH_FILE = 2;
inline constexpr std::uint32_t SSH_FX_PERMISSION_DENIED = 3;
inline constexpr std::uint32_t SSH_FX_FAILURE = 4;
inline constexpr std::uint32_t SSH_FX_BAD_MESSAGE = 5;
inline constexpr std::uint32_t SSH_FX_NO_CONNECTION = 6;
inline constexpr std::uint32_t SSH_FX_CONNECTION_LOST = 7;
inline constexpr std::uint32_t SSH_FX_OP_UNSUPPORTED = 8;

// Status codes past version 3 that servers send anyway (numbered as in version 6).
inline constexpr std::uint32_t SSH_FX_FILE_ALREADY_EXISTS = 11;
inline constexpr std::uint32_t SSH_FX_NO_SPACE_ON_FILESYSTEM = 14;
inline constexpr std::uint32_t SSH_FX_QUOTA_EXCEEDED = 15;
inline constexpr std::uint32_t SSH_FX_DIR_NOT_EMPTY = 18;

// Access flags of OPEN.
inline constexpr std::uint32_t SSH_FXF_READ = 0x00000001;
inline constexpr std::uint32_t SSH_FXF_WRITE = 0x00000002;
inline constexpr std::uint32_t SSH_FXF_APPEND = 0x00000004;
inline constexpr std::uint32_t SSH_FXF_CREAT = 0x00000008;
inline constexpr std::uint32_t SSH_FXF_TRUNC = 0x00000010;
inline constexpr std::uint32_t SSH_FXF_EXCL = 0x00000020;

// OpenSSH's extensions, by the names the server's VERSION offers them under.
inline constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
inline constexpr std::string_view kFsync = "fsync@openssh.com";
inline constexpr std::string_view kCopyData = "copy-data";
inline constexpr std::string_view kLimits = "limits@openssh.com";

// The protocol name of a packet type ("SSH_FXP_STATUS"), or "unknown".
std::string_view packetTypeName(std::uint8_t type);

// Every packet on the wire:
//   uint32 length    (of what follows)
//   byte   type
//   ...    payload
// The parsers below read the payload, after the type byte; the encoders write whole packets.

struct ExtensionPair {
  std::string Name;
  std::string Data;
  bool operator==(const ExtensionPair&) const = default;
};

// INIT and VERSION share one layout:
//   uint32 version
//   then to the end of the packet: (string extension_name, string extension_data) pairs
struct VersionMessage {
  std::uint32_t Version = 0;
  std::vector<ExtensionPair> Extensions;
};
// The pairs that parse are kept; bytes after them that do not form a pair are ignored.
VersionMessage parseVersion(Reader& r);
std::vector<std::byte> encodeInit(std::uint32_t version);
std::vector<std::byte> encodeVersion(const VersionMessage& m);

// Requests naming a path (OPENDIR, STAT, LSTAT, REALPATH) or a handle (CLOSE, READDIR), and the
// HANDLE reply:
//   uint32 id
//   string path or handle
struct IdString {
  std::uint32_t Id = 0;
  std::string_view Value;
};
IdString parseIdString(Reader& r);
std::vector<std::byte> encodeIdString(std::uint8_t type, std::uint32_t id, std::string_view value);

// OPEN:
//   uint32 id
//   string filename
//   uint32 pflags
//   ATTRS  attrs
struct OpenRequest {
  std::uint32_t Id = 0;
  std::string_view Path;
  std::uint32_t PFlags = 0;
  Attributes Attrs;
};
OpenRequest parseOpen(Reader& r);
std::vector<std::byte> encodeOpen(const OpenRequest& m);

// READ:
//   uint32 id
//   string handle
//   uint64 offset
//   uint32 len
struct ReadRequest {
  std::uint32_t Id = 0;
  std::string_view Handle;
  std::uint64_t Offset = 0;
  std::uint32_t Length = 0;
};
ReadRequest parseRead(Reader& r);
std::vector<std::byte> encodeRead(const ReadRequest& m);

// STATUS:
//   uint32 id
//   uint32 error/status code
//   string error message
//   string language tag
// Message and language tag are read when present: servers of the earliest drafts omit them.
struct StatusReply {
  std::uint32_t Id = 0;
  std::uint32_t Code = 0;
  std::string_view Message;
  std::string_view Language;
};
StatusReply parseStatus(Reader& r);
std::vector<std::byte> encodeStatus(const StatusReply& m);

// DATA:
//   uint32 id
//   string data
struct DataReply {
  std::uint32_t Id = 0;
  std::span<const std::byte> Data;
};
DataReply parseData(Reader& r);
std::vector<std::byte> encodeData(const DataReply& m);

// NAME:
//   uint32 id
//   uint32 count
//   repeats count times:
//     string filename
//     string longname
//     ATTRS  attrs
struct NameEntry {
  std::string Filename;
  std::string Longname;
  Attributes Attrs;
  bool operator==(const NameEntry&) const = default;
};
struct NameReply {
  std::uint32_t Id = 0;
  std::vector<NameEntry> Names;
};
NameReply parseName(Reader& r);
std::vector<std::byte> encodeName(const NameReply& m);

// ATTRS:
//   uint32 id
//   ATTRS  attrs
struct AttrsReply {
  std::uint32_t Id = 0;
  Attributes Attrs;
};
AttrsReply parseAttrs(Reader& r);
std::vector<std::byte> encodeAttrs(const AttrsReply& m);

// WRITE:
//   uint32 id
//   string handle
//   uint64 offset
//   string data
struct WriteRequest {
  std::uint32_t Id = 0;
  std::string_view Handle;
  std::uint64_t Offset = 0;
  std::span<const std::byte> Data;
};
WriteRequest parseWrite(Reader& r);
std::vector<std::byte> encodeWrite(const WriteRequest& m);
// The bytes a WRITE takes beyond its data: length, type, id, handle's length and offset, data's length.
std::size_t writeOverhead(std::string_view handle);

// MKDIR (and SETSTAT, which has the same layout):
//   uint32 id
//   string path
//   ATTRS  attrs
// RMDIR and REMOVE are id and path (encodeIdString).
struct PathAttrsRequest {
  std::uint32_t Id = 0;
  std::string_view Path;
  Attributes Attrs;
};
PathAttrsRequest parsePathAttrs(Reader& r);
std::vector<std::byte> encodePathAttrs(std::uint8_t type, const PathAttrsRequest& m);

// RENAME:
//   uint32 id
//   string oldpath
//   string newpath
struct RenameRequest {
  std::uint32_t Id = 0;
  std::string_view From;
  std::string_view To;
};
RenameRequest parseRename(Reader& r);
std::vector<std::byte> encodeRename(const RenameRequest& m);

// EXTENDED:
//   uint32 id
//   string extended-request   (the extension's name)
//   ...    the request's fields, as the extension defines them
struct ExtendedRequest {
  std::uint32_t Id = 0;
  std::string_view Name;
  std::span<const std::byte> Data;  // the fields after the name, to the end of the packet
};
ExtendedRequest parseExtended(Reader& r);

// posix-rename@openssh.com: string oldpath, string newpath (rename(2): replaces the target).
std::vector<std::byte> encodePosixRename(const RenameRequest& m);
// fsync@openssh.com: string handle.
std::vector<std::byte> encodeFsync(std::uint32_t id, std::string_view handle);
// limits@openssh.com: nothing.
std::vector<std::byte> encodeLimits(std::uint32_t id);

// copy-data:
//   string read-from-handle
//   uint64 read-from-offset
//   uint64 read-data-length   (0: to the end of the file)
//   string write-to-handle
//   uint64 write-to-offset
struct CopyDataRequest {
  std::uint32_t Id = 0;
  std::string_view ReadHandle;
  std::uint64_t ReadOffset = 0;
  std::uint64_t Length = 0;
  std::string_view WriteHandle;
  std::uint64_t WriteOffset = 0;
};
// Reads the fields after the name (ExtendedRequest::Data); Id is left as it is.
CopyDataRequest parseCopyData(Reader& r);
std::vector<std::byte> encodeCopyData(const CopyDataRequest& m);

// EXTENDED_REPLY to limits@openssh.com:
//   uint32 id
//   uint64 max-packet-length
//   uint64 max-read-length
//   uint64 max-write-length
//   uint64 max-open-handles
// A zero says the server sets no limit of that kind.
struct LimitsReply {
  std::uint32_t Id = 0;
  std::uint64_t MaxPacket = 0;
  std::uint64_t MaxRead = 0;
  std::uint64_t MaxWrite = 0;
  std::uint64_t MaxHandles = 0;
};
LimitsReply parseLimitsReply(Reader& r);
std::vector<std::byte> encodeLimitsReply(const LimitsReply& m);

}  // namespace sftp
