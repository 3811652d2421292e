#include "sftp/messages.h"

namespace sftp {

std::string_view packetTypeName(std::uint8_t type) {
  switch (type) {
    case SSH_FXP_INIT: return "SSH_FXP_INIT";
    case SSH_FXP_VERSION: return "SSH_FXP_VERSION";
    case SSH_FXP_OPEN: return "SSH_FXP_OPEN";
    case SSH_FXP_CLOSE: return "SSH_FXP_CLOSE";
    case SSH_FXP_READ: return "SSH_FXP_READ";
    case SSH_FXP_WRITE: return "SSH_FXP_WRITE";
    case SSH_FXP_LSTAT: return "SSH_FXP_LSTAT";
    case SSH_FXP_FSTAT: return "SSH_FXP_FSTAT";
    case SSH_FXP_SETSTAT: return "SSH_FXP_SETSTAT";
    case SSH_FXP_FSETSTAT: return "SSH_FXP_FSETSTAT";
    case SSH_FXP_OPENDIR: return "SSH_FXP_OPENDIR";
    case SSH_FXP_READDIR: return "SSH_FXP_READDIR";
    case SSH_FXP_REMOVE: return "SSH_FXP_REMOVE";
    case SSH_FXP_MKDIR: return "SSH_FXP_MKDIR";
    case SSH_FXP_RMDIR: return "SSH_FXP_RMDIR";
    case SSH_FXP_REALPATH: return "SSH_FXP_REALPATH";
    case SSH_FXP_STAT: return "SSH_FXP_STAT";
    case SSH_FXP_RENAME: return "SSH_FXP_RENAME";
    case SSH_FXP_READLINK: return "SSH_FXP_READLINK";
    case SSH_FXP_SYMLINK: return "SSH_FXP_SYMLINK";
    case SSH_FXP_STATUS: return "SSH_FXP_STATUS";
    case SSH_FXP_HANDLE: return "SSH_FXP_HANDLE";
    case SSH_FXP_DATA: return "SSH_FXP_DATA";
    case SSH_FXP_NAME: return "SSH_FXP_NAME";
    case SSH_FXP_ATTRS: return "SSH_FXP_ATTRS";
    case SSH_FXP_EXTENDED: return "SSH_FXP_EXTENDED";
    case SSH_FXP_EXTENDED_REPLY: return "SSH_FXP_EXTENDED_REPLY";
    default: return "unknown";
  }
}

VersionMessage parseVersion(Reader& r) {
  VersionMessage m;
  m.Version = r.readU32("version");
  while (r.ok() && r.remaining() > 0) {
    Reader pair = r;
    std::string_view name = pair.readString("extension name");
    std::string_view data = pair.readString("extension data");
    if (!pair.ok()) break;
    m.Extensions.push_back({std::string(name), std::string(data)});
    r = pair;
  }
  return m;
}

static std::vector<std::byte> encodeVersionPacket(std::uint8_t type, const VersionMessage& m) {
  Writer w;
  w.beginPacket(type);
  w.writeU32(m.Version);
  for (const auto& e : m.Extensions) {
    w.writeString(e.Name);
    w.writeString(e.Data);
  }
  return w.finishPacket();
}

std::vector<std::byte> encodeInit(std::uint32_t version) {
  return encodeVersionPacket(SSH_FXP_INIT, {.Version = version, .Extensions = {}});
}

std::vector<std::byte> encodeVersion(const VersionMessage& m) {
  return encodeVersionPacket(SSH_FXP_VERSION, m);
}

IdString parseIdString(Reader& r) {
  IdString m;
  m.Id = r.readU32("id");
  m.Value = r.readString("string");
  return m;
}

std::vector<std::byte> encodeIdString(std::uint8_t type, std::uint32_t id, std::string_view value) {
  Writer w;
  w.beginPacket(type);
  w.writeU32(id);
  w.writeString(value);
  return w.finishPacket();
}

OpenRequest parseOpen(Reader& r) {
  OpenRequest m;
  m.Id = r.readU32("id");
  m.Path = r.readString("filename");
  m.PFlags = r.readU32("pflags");
  m.Attrs = readAttributes(r);
  return m;
}

std::vector<std::byte> encodeOpen(const OpenRequest& m) {
  Writer w;
  w.beginPacket(SSH_FXP_OPEN);
  w.writeU32(m.Id);
  w.writeString(m.Path);
  w.writeU32(m.PFlags);
  writeAttributes(w, m.Attrs);
  return w.finishPacket();
}

ReadRequest parseRead(Reader& r) {
  ReadRequest m;
  m.Id = r.readU32("id");
  m.Handle = r.readString("handle");
  m.Offset = r.readU64("offset");
  m.Length = r.readU32("len");
  return m;
}

std::vector<std::byte> encodeRead(const ReadRequest& m) {
  Writer w;
  w.beginPacket(SSH_FXP_READ);
  w.writeU32(m.Id);
  w.writeString(m.Handle);
  w.writeU64(m.Offset);
  w.writeU32(m.Length);
  return w.finishPacket();
}

StatusReply parseStatus(Reader& r) {
  StatusReply m;
  m.Id = r.readU32("id");
  m.Code = r.readU32("status code");
  if (r.ok() && r.remaining() > 0) m.Message = r.readString("error message");
  if (r.ok() && r.remaining() > 0) m.Language = r.readString("language tag");
  return m;
}

std::vector<std::byte> encodeStatus(const StatusReply& m) {
  Writer w;
  w.beginPacket(SSH_FXP_STATUS);
  w.writeU32(m.Id);
  w.writeU32(m.Code);
  w.writeString(m.Message);
  w.writeString(m.Language);
  return w.finishPacket();
}

DataReply parseData(Reader& r) {
  DataReply m;
  m.Id = r.readU32("id");
  m.Data = r.readBytes("data");
  return m;
}

std::vector<std::byte> encodeData(const DataReply& m) {
  Writer w;
  w.beginPacket(SSH_FXP_DATA);
  w.writeU32(m.Id);
  w.writeBytes(m.Data);
  return w.finishPacket();
}

NameReply parseName(Reader& r) {
  NameReply m;
  m.Id = r.readU32("id");
  std::uint32_t count = r.readU32("count");
  // An entry takes at least two string lengths and the attribute flags.
  if (count > r.remaining() / 12) r.fail("count");
  if (!r.ok()) return m;
  m.Names.reserve(count);
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    NameEntry e;
    e.Filename = r.readString("filename");
    e.Longname = r.readString("longname");
    e.Attrs = readAttributes(r);
    m.Names.push_back(std::move(e));
  }
  return m;
}

std::vector<std::byte> encodeName(const NameReply& m) {
  Writer w;
  w.beginPacket(SSH_FXP_NAME);
  w.writeU32(m.Id);
  w.writeU32(static_cast<std::uint32_t>(m.Names.size()));
  for (const auto& e : m.Names) {
    w.writeString(e.Filename);
    w.writeString(e.Longname);
    writeAttributes(w, e.Attrs);
  }
  return w.finishPacket();
}

AttrsReply parseAttrs(Reader& r) {
  AttrsReply m;
  m.Id = r.readU32("id");
  m.Attrs = readAttributes(r);
  return m;
}

std::vector<std::byte> encodeAttrs(const AttrsReply& m) {
  Writer w;
  w.beginPacket(SSH_FXP_ATTRS);
  w.writeU32(m.Id);
  writeAttributes(w, m.Attrs);
  return w.finishPacket();
}

WriteRequest parseWrite(Reader& r) {
  WriteRequest m;
  m.Id = r.readU32("id");
  m.Handle = r.readString("handle");
  m.Offset = r.readU64("offset");
  m.Data = r.readBytes("data");
  return m;
}

std::vector<std::byte> encodeWrite(const WriteRequest& m) {
  Writer w;
  w.beginPacket(SSH_FXP_WRITE);
  w.writeU32(m.Id);
  w.writeString(m.Handle);
  w.writeU64(m.Offset);
  w.writeBytes(m.Data);
  return w.finishPacket();
}

std::size_t writeOverhead(std::string_view handle) { return 4 + 1 + 4 + 4 + handle.size() + 8 + 4; }

PathAttrsRequest parsePathAttrs(Reader& r) {
  PathAttrsRequest m;
  m.Id = r.readU32("id");
  m.Path = r.readString("path");
  m.Attrs = readAttributes(r);
  return m;
}

std::vector<std::byte> encodePathAttrs(std::uint8_t type, const PathAttrsRequest& m) {
  Writer w;
  w.beginPacket(type);
  w.writeU32(m.Id);
  w.writeString(m.Path);
  writeAttributes(w, m.Attrs);
  return w.finishPacket();
}

RenameRequest parseRename(Reader& r) {
  RenameRequest m;
  m.Id = r.readU32("id");
  m.From = r.readString("oldpath");
  m.To = r.readString("newpath");
  return m;
}

std::vector<std::byte> encodeRename(const RenameRequest& m) {
  Writer w;
  w.beginPacket(SSH_FXP_RENAME);
  w.writeU32(m.Id);
  w.writeString(m.From);
  w.writeString(m.To);
  return w.finishPacket();
}

ExtendedRequest parseExtended(Reader& r) {
  ExtendedRequest m;
  m.Id = r.readU32("id");
  m.Name = r.readString("extended-request");
  m.Data = r.readRest();
  return m;
}

namespace {

// The start of every EXTENDED request: the writer is left open for the extension's fields.
Writer beginExtended(std::uint32_t id, std::string_view name) {
  Writer w;
  w.beginPacket(SSH_FXP_EXTENDED);
  w.writeU32(id);
  w.writeString(name);
  return w;
}

}  // namespace

std::vector<std::byte> encodePosixRename(const RenameRequest& m) {
  Writer w = beginExtended(m.Id, kPosixRename);
  w.writeString(m.From);
  w.writeString(m.To);
  return w.finishPacket();
}

std::vector<std::byte> encodeFsync(std::uint32_t id, std::string_view handle) {
  Writer w = beginExtended(id, kFsync);
  w.writeString(handle);
  return w.finishPacket();
}

std::vector<std::byte> encodeLimits(std::uint32_t id) { return beginExtended(id, kLimits).finishPacket(); }

CopyDataRequest parseCopyData(Reader& r) {
  CopyDataRequest m;
  m.ReadHandle = r.readString("read-from-handle");
  m.ReadOffset = r.readU64("read-from-offset");
  m.Length = r.readU64("read-data-length");
  m.WriteHandle = r.readString("write-to-handle");
  m.WriteOffset = r.readU64("write-to-offset");
  return m;
}

std::vector<std::byte> encodeCopyData(const CopyDataRequest& m) {
  Writer w = beginExtended(m.Id, kCopyData);
  w.writeString(m.ReadHandle);
  w.writeU64(m.ReadOffset);
  w.writeU64(m.Length);
  w.writeString(m.WriteHandle);
  w.writeU64(m.WriteOffset);
  return w.finishPacket();
}

LimitsReply parseLimitsReply(Reader& r) {
  LimitsReply m;
  m.Id = r.readU32("id");
  m.MaxPacket = r.readU64("max-packet-length");
  m.MaxRead = r.readU64("max-read-length");
  m.MaxWrite = r.readU64("max-write-length");
  m.MaxHandles = r.readU64("max-open-handles");
  return m;
}

std::vector<std::byte> encodeLimitsReply(const LimitsReply& m) {
  Writer w;
  w.beginPacket(SSH_FXP_EXTENDED_REPLY);
  w.writeU32(m.Id);
  w.writeU64(m.MaxPacket);
  w.writeU64(m.MaxRead);
  w.writeU64(m.MaxWrite);
  w.writeU64(m.MaxHandles);
  return w.finishPacket();
}

}  // namespace sftp
