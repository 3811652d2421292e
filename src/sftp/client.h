#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sftp/attributes.h"
#include "sftp/messages.h"
#include "sftp/packet_reader.h"
#include "sftp/read_pipeline.h"
#include "sftp/same_file.h"
#include "sftp/transport.h"
#include "sftp/write_pipeline.h"

namespace sftp {

// Bytes placed into a caller's buffer, and why the read stopped short if it did ("EOF" at the
// end of the file).
struct ReadResult {
  std::size_t Count = 0;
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

// What a reader that keeps several requests of its own in flight (FileSequence, FolderLister)
// needs of the client, beyond what a read pipeline needs: it writes its batches with send and
// takes each answer with await, in any order.
class BatchRequester : public Requester {
 public:
  // The answer to an outstanding request has come and was set aside, so await takes it at once.
  [[nodiscard]] virtual bool answered(std::uint32_t id) const = 0;
  // Gives up on an outstanding request: its answer is dropped now if it has come, else when it comes.
  virtual void forget(std::uint32_t id) = 0;
  // CLOSE sent without waiting for its answer, which is taken in and dropped whenever it comes:
  // for a handle whose close changes nothing the caller will say.
  virtual void closeHandleUnanswered(std::string_view handle) = 0;

 protected:
  ~BatchRequester() = default;
};

// What the server's limits@openssh.com says; a zero: no limit of that kind.
struct ServerLimits {
  std::uint64_t MaxPacket = 0;
  std::uint64_t MaxRead = 0;
  std::uint64_t MaxWrite = 0;
  std::uint64_t MaxHandles = 0;
};

// What the answer to a request expecting a HANDLE (OPEN, OPENDIR) says: the handle.
Result<std::string> handleReply(Result<Reply> reply);
// What the answer to a READDIR says.
ReadDirReply readDirReply(Result<Reply> reply);
// What the answer to a request expecting ATTRS (STAT, LSTAT, FSTAT) says.
Result<Attributes> attrsReply(Result<Reply> reply);
// What the answer to a request expecting one name (REALPATH, READLINK) says: the name.
Result<std::string> nameReply(Result<Reply> reply);

// A path's LSTAT and the handle of its OPEN (or OPENDIR), asked in one write; for a folder the
// LSTATs right behind the OPENDIR (kLstatsAfterOpenDir).
struct CheckedOpen {
  Result<Attributes> AtPath;
  Result<std::string> Handle;
  std::vector<Result<Attributes>> After;
};

// An SFTP version 3 client over a byte stream. Everything runs in the caller's thread: a request
// is written, then packets are read and matched to outstanding requests by id until its reply
// has come. Replies that come for other outstanding requests are set aside until asked for.
// Not thread-safe; one client serves one thread. The batch calls (those of BatchRequester but
// closeHandleUnanswered) are reached through that interface only.
class Client final : public BatchRequester {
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
  // READLINK of every path, up to 64 sent in one write: the targets as the links hold them (not
  // resolved), in the order of paths.
  std::vector<Result<std::string>> readLinks(std::span<const std::string> paths);
  // Two REALPATHs sent in one write: one round trip for both answers.
  std::pair<Result<std::string>, Result<std::string>> realPaths(std::string_view first, std::string_view second);
  // OPENDIR: the directory's handle.
  Result<std::string> openDir(std::string_view path);
  // One READDIR on an open directory handle.
  ReadDirReply readDir(std::string_view handle);
  // count READDIRs (at least one) sent in one write; their replies in the order of the requests.
  // A failed write gives one reply, which carries the failure.
  std::vector<ReadDirReply> readDirs(std::string_view handle, std::size_t count);
  // CLOSE of a file or directory handle.
  Result<void> closeHandle(std::string_view handle);
  // CLOSE whose answer is dropped whenever it comes (see BatchRequester).
  void closeHandleUnanswered(std::string_view handle) override;
  // Takes in the answers of requests sent unanswered (CLOSEs, and reads a FileSequence gave up),
  // waiting for them; false when the stream broke or anything else came.
  bool settle();
  // Requests sent unanswered whose answers have not come in yet.
  [[nodiscard]] std::size_t unansweredCount() const { return unanswered_; }
  // STAT, which the server answers for the target of a symbolic link.
  Result<Attributes> stat(std::string_view path);
  // LSTAT: a symbolic link's own attributes.
  Result<Attributes> lstat(std::string_view path);
  // FSTAT of an open file or directory handle.
  Result<Attributes> fstat(std::string_view handle);
  // LSTAT of path and then its OPEN (OPENDIR and kLstatsAfterOpenDir more LSTATs when folder is
  // set) in one write: one round trip for all, the server taking them in order.
  CheckedOpen lstatAndOpen(std::string_view path, bool folder);
  // FSTAT sent without waiting: its answer, taken by fstatAnswer, comes before the answers of
  // what is sent after it, so a check of the handle rides along with the first READs.
  Result<std::uint32_t> askFstat(std::string_view handle);
  Result<Attributes> fstatAnswer(std::uint32_t id) { return attrsReply(await(id)); }
  // OPEN with SSH_FXF_READ alone and empty attributes: the file's handle.
  Result<std::string> open(std::string_view path);
  // OPEN of a canonical path between REALPATHs of it, all in one write (kRealPathsAroundOpen, see
  // sftp/same_file.h): the handle, or ErrorKind::Changed when one of them resolves elsewhere
  // (the handle is then closed).
  Result<std::string> openBetweenRealPaths(std::string_view path);

  // Fills buffer from offset. Up to 32768 bytes: one READ at a time, with further READs for the
  // rest after a short reply. More: 32768-byte READs, up to min(n / 32768 + 1, 64) outstanding;
  // the result ends at the lowest offset where a piece failed or came back short.
  ReadResult read(std::string_view handle, std::uint64_t offset, std::span<std::byte> buffer);

  // Copies length bytes from offset (kToEnd: to the end of the file; fewer when the file ends
  // first) into output, in offset order, one output call per DATA reply, with up to window READs
  // outstanding; over a long round trip (kLongRoundTrip or more) the window grows towards
  // longWindow, and the stream reads ahead as far as the READs in flight. Ends at SSH_FX_EOF,
  // which is no failure, at the first failure, or at the first failed output call; replies still
  // outstanding are then received and dropped.
  // With more, the copy runs on over the ranges it gives (see ReadRange::More).
  CopyResult copy(std::string_view handle, std::uint64_t offset, std::uint64_t length, std::size_t window,
                  std::size_t longWindow, const Output& output, const NextRange* more = nullptr);

  // OPEN with the given flags (SSH_FXF_WRITE | SSH_FXF_CREAT | ...) and attributes: the handle.
  Result<std::string> openFile(std::string_view path, std::uint32_t pflags, const Attributes& attrs = {});
  // Writes all of data from offset (in pipelined WRITEs when it is larger than one): done, or
  // the first failure.
  Result<void> write(std::string_view handle, std::uint64_t offset, std::span<const std::byte> data);
  // Writes what input yields from offset on with a WritePipeline: WRITEs of min(the server's
  // max-write-length, kMaxWriteLength) bytes (kDefaultWriteLength without limits@openssh.com),
  // kWritesOutstanding at most and kMaxWriteBytesInFlight at most; over a long round trip
  // (kLongRoundTrip) more WRITEs, up to kLongLinkWriteBytesInFlight in flight.
  WriteResult writeFrom(std::string_view handle, std::uint64_t offset, const Input& input);

  // MKDIR; attrs may set the permissions.
  Result<void> makeDirectory(std::string_view path, const Attributes& attrs = {});
  // RMDIR: the folder must be empty.
  Result<void> removeDirectory(std::string_view path);
  // REMOVE of a file or a symbolic link (never followed).
  Result<void> removeFile(std::string_view path);
  // RENAME as version 3 has it: OpenSSH's server refuses when the target exists (it links the
  // new name, then unlinks the old), other servers may replace it.
  Result<void> rename(std::string_view from, std::string_view to);

  // The server's VERSION names the extension.
  [[nodiscard]] bool offers(std::string_view extension) const;
  // limits@openssh.com, asked at the first call and kept; none when not offered or it failed.
  std::optional<ServerLimits> limits();
  // The three calls below fail with SSH_FX_OP_UNSUPPORTED (ErrorKind::Status), without sending
  // anything, when the server's VERSION did not offer their extension.
  // posix-rename@openssh.com: rename(2), which replaces the target in one step.
  Result<void> posixRename(std::string_view from, std::string_view to);
  // fsync@openssh.com on an open file handle.
  Result<void> fsync(std::string_view handle);
  // copy-data: length bytes (0: to the end of the file) from one open handle to another, done by
  // the server alone; the write handle must be open for writing.
  Result<void> copyData(std::string_view readHandle, std::uint64_t readOffset, std::uint64_t length,
                        std::string_view writeHandle, std::uint64_t writeOffset);

  // The shortest time a request has taken to be answered so far; zero before the first.
  [[nodiscard]] std::chrono::steady_clock::duration shortestRoundTrip() const { return shortestRoundTrip_; }

  // No request is outstanding but unanswered CLOSEs, and the stream is in step, so the next
  // request may follow at once.
  [[nodiscard]] bool idle() const {
    return !closed_ && !receiveEnded_ && !sendBroken_ && pending_.size() == unanswered_;
  }

  // Extension pairs of the server's VERSION.
  [[nodiscard]] const std::vector<ExtensionPair>& serverExtensions() const { return extensions_; }

 private:
  // An outstanding request; Early holds its reply (type byte on) when it came while another was
  // awaited. An unanswered one's reply is dropped when it comes.
  struct Pending {
    std::optional<std::vector<std::byte>> Early;
    bool Unanswered = false;
  };

  explicit Client(Transport& transport) : transport_(transport), packets_(transport) {}

  std::uint32_t nextId() override { return nextId_++; }
  void expectInFlight(std::size_t bytes) override;
  Result<void> send(std::span<const std::uint32_t> ids, std::span<const std::byte> packets) override;
  Result<Reply> await(std::uint32_t id) override;
  [[nodiscard]] bool answered(std::uint32_t id) const override;
  void forget(std::uint32_t id) override;

  // Writes a request and records its id as outstanding.
  Result<void> send(std::uint32_t id, std::span<const std::byte> packet);
  Result<Reply> roundTrip(std::uint32_t id, const std::vector<std::byte>& packet);
  // A round trip whose answer is a STATUS alone.
  Result<void> statusRoundTrip(std::uint32_t id, const std::vector<std::byte>& packet);
  // The failure of an extension call when the server does not offer it.
  Result<void> needs(std::string_view extension) const;
  // Reads one packet for an outstanding request; anything else ends receiving for good.
  Result<std::span<const std::byte>> receive();

  Transport& transport_;
  PacketReader packets_;
  std::vector<ExtensionPair> extensions_;
  std::optional<std::optional<ServerLimits>> limits_;  // outer: asked already
  std::uint32_t nextId_ = 1;
  std::unordered_map<std::uint32_t, Pending> pending_;
  std::size_t unanswered_ = 0;  // of pending_, those whose replies nobody waits for
  bool receiveEnded_ = false;  // the stream broke or the server broke the protocol
  bool sendBroken_ = false;    // a write failed part-way, so the stream can carry no more requests
  bool closed_ = false;
  std::chrono::steady_clock::duration shortestRoundTrip_{};
};

// A round trip this long or longer makes a copy keep more READs in flight than a LAN needs.
inline constexpr std::chrono::milliseconds kLongRoundTrip{4};

}  // namespace sftp
