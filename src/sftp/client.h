#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "sftp/attributes.h"
#include "sftp/messages.h"
#include "sftp/packet_reader.h"
#include "sftp/transport.h"

namespace sftp {

// Where a whole-file copy puts the bytes, in file order. The span is valid during the call only.
using Output = std::function<Result<void>(std::span<const std::byte>)>;

// Bytes placed into a caller's buffer, and why the read stopped short if it did ("EOF" at the
// end of the file).
struct ReadResult {
  std::size_t Count = 0;
  std::optional<Error> Err;
};

// Bytes handed to the output, and the failure that ended the copy, if any. The end of the file
// is no failure.
struct CopyResult {
  std::uint64_t Count = 0;
  std::optional<Error> Err;
};

// The answer to one READDIR: a page of names, or the end of the listing.
struct ReadDirReply {
  std::vector<NameEntry> Names;
  // A STATUS or a failure came instead of names.
  bool Ended = false;
  // The STATUS's error ("EOF" at the normal end; none for SSH_FX_OK), or why no reply came.
  std::optional<Error> Err;
  // The reply was of a wrong type or could not be parsed.
  bool Malformed = false;
};

// An SFTP version 3 client over a byte stream. Everything runs in the caller's thread: a request
// is written, then packets are read and matched to outstanding requests by id until its reply
// has come. Replies that come for other outstanding requests are set aside until asked for.
// Not thread-safe; one client serves one thread.
class Client {
 public:
  // Sends INIT (version 3, no extensions) and reads VERSION, which must say 3.
  // Does not take ownership of the transport; it must outlive the client.
  static Result<std::unique_ptr<Client>> start(Transport& transport);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends our side of the stream and reads until the server ends its side or the stream breaks,
  // dropping what arrives. No time limit. Later requests fail with "connection lost".
  void close();

  // REALPATH: the one name the server returns.
  Result<std::string> realPath(std::string_view path);
  // OPENDIR: the directory's handle.
  Result<std::string> openDir(std::string_view path);
  // One READDIR on an open directory handle.
  ReadDirReply readDir(std::string_view handle);
  // CLOSE of a file or directory handle.
  Result<void> closeHandle(std::string_view handle);
  // STAT, which the server answers for the target of a symbolic link.
  Result<Attributes> stat(std::string_view path);
  // OPEN with SSH_FXF_READ alone and empty attributes: the file's handle.
  Result<std::string> open(std::string_view path);

  // Fills buffer from offset. Up to 32768 bytes: one READ at a time, with further READs for the
  // rest after a short reply. More: 32768-byte READs, up to min(n / 32768 + 1, 64) outstanding;
  // the result ends at the lowest offset where a piece failed or came back short.
  ReadResult read(std::string_view handle, std::uint64_t offset, std::span<std::byte> buffer);

  // Copies the file from offset to its end into output, in offset order, one output call per DATA
  // reply. Stats path first: a regular file above 32768 bytes is read with
  // W = min(size / 32768 + 1, 64) and at most W + 1 READs outstanding, anything else one READ at
  // a time. Ends at SSH_FX_EOF, at the first failure, or at the first failed output call; replies
  // still outstanding are then received and dropped.
  CopyResult copy(std::string_view handle, std::string_view path, std::uint64_t offset, const Output& output);

  // No request is outstanding and the stream is in step, so the next request may follow at once.
  [[nodiscard]] bool idle() const { return !closed_ && !receiveEnded_ && !sendBroken_ && pending_.empty(); }

  // Copies length bytes from offset (fewer when the file ends first) into output, in offset order,
  // with W = min(length / 32768 + 1, 64) and at most W + 1 READs outstanding when length is above
  // 32768, one READ at a time otherwise. The end of the file is no failure.
  CopyResult copyRange(std::string_view handle, std::uint64_t offset, std::uint64_t length, const Output& output);

  // Extension pairs of the server's VERSION; recorded, not used.
  [[nodiscard]] const std::vector<ExtensionPair>& serverExtensions() const { return extensions_; }

 private:
  // A reply from its type byte on. Payload points into the packet reader's buffer, valid until
  // the next receive, or into Owned when the reply was set aside.
  struct Reply {
    std::uint8_t Type = 0;
    std::span<const std::byte> Payload;  // after the type byte, id included
    std::vector<std::byte> Owned;
  };

  // An outstanding request; Early holds its reply (type byte on) when it came while another was
  // awaited.
  struct Pending {
    std::optional<std::vector<std::byte>> Early;
  };

  explicit Client(Transport& transport) : transport_(transport), packets_(transport) {}

  std::uint32_t nextId() { return nextId_++; }
  // Writes a request and records its id as outstanding.
  Result<void> send(std::uint32_t id, std::span<const std::byte> packet);
  // Writes several requests in one piece and records each id as outstanding.
  Result<void> send(std::span<const std::uint32_t> ids, std::span<const std::byte> packets);
  // Waits for the reply to an outstanding request.
  Result<Reply> await(std::uint32_t id);
  Result<Reply> roundTrip(std::uint32_t id, const std::vector<std::byte>& packet);
  // Reads one packet for an outstanding request; anything else ends receiving for good.
  Result<std::span<const std::byte>> receive();

  // The result that a request expecting a HANDLE gets.
  Result<std::string> handleReply(Result<Reply> reply);
  // length for a pipeline that runs until the server reports the end of the file.
  static constexpr std::uint64_t kToEnd = UINT64_MAX;
  // Reads length bytes from offset (or to the end) with up to window READs outstanding, handing
  // the data to output in offset order.
  CopyResult pipeline(std::string_view handle, std::uint64_t offset, std::uint64_t length, std::size_t window,
                      const Output& output);
  ReadResult readSequential(std::string_view handle, std::uint64_t offset, std::span<std::byte> buffer);
  ReadResult readSplit(std::string_view handle, std::uint64_t offset, std::span<std::byte> buffer);

  Transport& transport_;
  PacketReader packets_;
  std::vector<ExtensionPair> extensions_;
  std::uint32_t nextId_ = 1;
  std::unordered_map<std::uint32_t, Pending> pending_;
  bool receiveEnded_ = false;  // the stream broke or the server broke the protocol
  bool sendBroken_ = false;    // a write failed part-way, so the stream can carry no more requests
  bool closed_ = false;
};

}  // namespace sftp
