#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fifo_semaphore.h"
#include "remote/operations.h"
#include "sftp/client.h"
#include "sftp/file_sequence.h"
#include "ssh/connection.h"

namespace remote {

class FileReader;
class FolderReader;
class RemoteFile;

// Where a write goes.
struct WriteTarget {
  std::string Folder;  // the server's path of the name's folder (canonical when confined); empty: the login folder
  std::string Name;    // a plain name: no '/', not "." or "..", no NUL, not empty
  std::string Shown;   // the path as the client is shown it
  std::optional<Entry> Existing;  // LSTAT of the name: what is there now (a link as itself); none: nothing
  [[nodiscard]] std::string path() const;  // Folder + '/' + Name (no doubled '/'); Name alone when Folder is empty
};

// The byte stream a session's SFTP client runs over, with what the pool needs of it: an SSH
// channel in the service, a scripted peer in tests.
class SessionTransport : public sftp::Transport {
 public:
  // Processes what the server sent while the session sat idle (keep-alives), without waiting.
  virtual ssh::IdleState idleState() = 0;
  // Bounds every later read: the session is being closed, and the server's end of the stream is
  // waited for that long at most.
  virtual void closing() = 0;
  // Ends the stream in order (EOF, then the server's end); errors are ignored.
  virtual void close() = 0;
};

// The configured server and account with each override of a connection test that is set in its
// place (a port only when above 0). The host keys configured for the server alone are accepted
// only while the address stays the configured one; a password override replaces the configured
// password and key, so that the test logs in with what it was given.
ssh::DialSettings withOverrides(const ssh::DialSettings& configured, const std::string& overrideHost,
                                std::int64_t overridePort, const std::string& overrideUser,
                                const std::string& overridePass);

// One SSH connection and the SFTP client over it, with the remote operations the handlers use.
// Used by one thread at a time. It keeps track of whether it may serve another request: no
// hold out (no file or reader left open), no request outstanding, and no failure other than an
// error status from the server.
class SftpSession {
 public:
  class Hold;

  // Makes a fresh session to the same server; used once, when the first operation on a reused
  // session finds its connection gone.
  using Redial = std::function<Result<std::unique_ptr<SftpSession>>()>;

  // Starts the SFTP client over transport, and owns both; connection, when given, is the SSH
  // connection under transport, closed last. Errors: the SFTP start's ("error sending init
  // packet to server: ...", "error receiving version packet from server: ...").
  static Result<std::unique_ptr<SftpSession>> start(std::unique_ptr<SessionTransport> transport,
                                                    std::unique_ptr<ssh::Connection> connection = nullptr);

  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;
  ~SftpSession();

  // The most folders whose real paths a session keeps; the one used longest ago makes way.
  static constexpr std::size_t kKnownFolders = 8;

  // Confines every path given to resolve to folder (absolute, or relative to the login folder;
  // a setting as given, resolved by the server at the first resolve that needs it), whose real
  // path must lie inside within's when within is given. An empty folder ends the confinement.
  // The real paths of the folders seen stay known to the session (kKnownFolders at most), by
  // their setting's text, for later confinements to the same folder.
  void confineTo(std::string folder, std::string within = {});
  [[nodiscard]] bool confined() const { return !folder_.empty(); }
  // The shortest time a request on this session has taken to be answered so far.
  [[nodiscard]] std::chrono::steady_clock::duration roundTrip() const { return client_->shortestRoundTrip(); }
  // The server's path to use for a path a request gave. Unconfined: the path itself, with no
  // traffic. Confined: the client's path (see shared::clientPath) under the folder, resolved by
  // REALPATH, with those of the folder and of within that the session does not know yet, all in
  // one round trip; ErrorKind::Denied "Access denied: the folder is outside the shared folder"
  // when the folder's real path is not inside within's, and "Access denied: the path is outside
  // the shared folder" when the result, symbolic links followed, is not in the folder.
  Result<std::string> resolve(std::string_view requested);
  // Where a write to the path a request gave goes: its folder resolved as resolve does (confined:
  // it must resolve inside the folder, links followed), its last element, as given, a plain name
  // that is never followed (LSTAT, sent with the folder's own LSTAT or STAT in one write). No NUL
  // may be anywhere in the path.
  // Errors: ErrorKind::Denied for the confinement's root itself and for a name that is not plain
  // (confined, a '\' is refused too, since a server that separates by it would climb out); the
  // folder's own errors ("file does not exist" for a missing one, a Status error with
  // SSH_FX_NO_SUCH_FILE when it is not a folder); confined, ErrorKind::Changed when a link stands
  // where the folder's real path was.
  Result<WriteTarget> resolveForWrite(std::string_view requested);

  Result<std::string> workingDirectory();
  // Confined, path (from resolve) is listed checked: see remote::readDirectory.
  DirectoryListing readDirectory(std::string_view path, std::size_t maxEntries = kAnyNumberOfEntries,
                                 std::size_t maxNameBytes = kAnyNumberOfEntries);
  // The same a page at a time (see remote::readDirectoryPages).
  DirectoryListing readDirectoryPages(std::string_view path, std::size_t maxEntries, std::size_t maxNameBytes,
                                      const EntryPages& sink);
  Result<Entry> stat(std::string_view path);

  // A path looked at before it is opened: its entry, and for a confined session the LSTAT that the
  // handle's FSTAT must agree with.
  struct Looked {
    Entry Stat;
    std::optional<sftp::Attributes> AtPath;
  };
  // Unconfined: STAT. Confined, for a path from resolve (canonical, so with no link in it):
  // LSTAT, and a symbolic link there (put there since the REALPATH) fails with ErrorKind::Changed.
  Result<Looked> lookUp(std::string_view path);
  // The file holds this session (see Hold), which must outlive it. With atPath (from lookUp) the
  // file checks its handle before any byte reaches the caller (see RemoteFile).
  Result<RemoteFile> open(std::string_view path, std::optional<sftp::Attributes> atPath = std::nullopt);
  // READLINK of each path (server paths, from resolve or below what it gave), in the order of
  // paths: the targets as the links hold them. Confined, an absolute target inside the folder is
  // made relative to the link's folder, and one that leads outside fails with ErrorKind::Denied
  // "the link leads outside the shared folder" (see shared::linkTarget).
  std::vector<Result<std::string>> readLinks(std::span<const std::string> paths);
  // count files, the i-th named by fileAt(i) (server paths, canonical when confined: from resolve
  // and names below it), read in order with the next ones asked for ahead; confined, each is
  // resolved right before its open and its handle checked (see sftp::FileSequence). The reader
  // holds this session, which must outlive it.
  FileReader readFiles(std::size_t count, std::function<sftp::SequenceFile(std::size_t)> fileAt);
  // Folders listed several at once, at most maxEntries entries and maxNameBytes bytes of names in
  // all; confined, checked like the files of readFiles (see sftp::FolderLister). The reader holds
  // this session, which must outlive it.
  FolderReader readFolders(std::size_t maxEntries, std::size_t maxNameBytes = kAnyNumberOfEntries);
  // Lends the client to whatever reads through it over several calls (a file, a reader of files
  // or folders). While a hold is out the session is not reusable and its client is not replaced:
  // an operation that finds the connection gone fails with its own error instead of being retried.
  Hold hold();

  // Clean enough to hand to another request.
  [[nodiscard]] bool reusable() const;
  // Answers what the server sent while the session sat idle; false when the session is dead.
  bool alive();
  // Arms the one retry of the next operation on a fresh session when the connection turns out
  // to be gone and no hold is out.
  void retryOnLostConnection(Redial redial) { redial_ = std::move(redial); }

  // Closes the SFTP client (EOF, then waits for the server's end of the channel), then the SSH
  // connection (at once, no disconnect message). Errors are ignored; later calls do nothing.
  void close();

 private:
  SftpSession(std::unique_ptr<ssh::Connection> connection, std::unique_ptr<SessionTransport> transport,
              std::unique_ptr<sftp::Client> client);

  // Runs the first operation of a reused session again on a fresh connection when it found the
  // old one gone and no hold is out; nothing has reached the client by then.
  template <class Op>
  auto withRetry(Op op);
  // Takes over the connection of other, closing its own first; refused (false, nothing changed)
  // while a hold is out, since the holder reads through the client.
  bool replaceWith(SftpSession&& other);
  // Records a failure that leaves the session unfit for reuse (anything but an error status).
  void note(const std::optional<Error>& err);

  // Destroyed in reverse order: the SFTP client, then the channel it reads, then the connection.
  std::unique_ptr<ssh::Connection> connection_;
  std::unique_ptr<SessionTransport> transport_;
  std::unique_ptr<sftp::Client> client_;
  int holds_ = 0;  // holds out
  bool spoiled_ = false;
  Redial redial_;
  // The real path known for a folder setting, made the most recently used; empty: not known.
  std::string known(const std::string& folder);
  void remember(const std::string& folder, const std::string& real);

  std::string folder_;      // the folder setting every path is confined to; empty: none
  std::string folderReal_;  // the server's canonical path of folder_, once resolved
  std::string within_;      // the folder setting folder_ must lie in; empty: anywhere
  std::string withinReal_;  // the server's canonical path of within_, once resolved
  // Folder settings and their real paths, the most recently used last.
  std::vector<std::pair<std::string, std::string>> knownFolders_;
};

// A session's client lent to one reader (see SftpSession::hold): the session counts it open
// until it ends, and spoils when it ends unfinished, so that a reader that stopped part-way
// leaves the session unfit for reuse. Move-only; must not outlive its session.
class SftpSession::Hold {
 public:
  Hold(Hold&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}
  Hold& operator=(Hold&&) = delete;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // Ends unfinished.
  ~Hold() { end(false); }

  // Still out: not moved from, not ended.
  explicit operator bool() const { return session_ != nullptr; }
  // The session's client, the same one as long as the hold is out. Only while out.
  [[nodiscard]] sftp::Client& client() const { return *session_->client_; }
  // Records the failure of something read through the hold: anything but an error status, the
  // end of a file or a denial leaves the session unfit for reuse. Only while out.
  void note(const std::optional<Error>& err) { session_->note(err); }
  // Leaves the session unfit for reuse, whatever the failure. Only while out.
  void spoil() { session_->spoiled_ = true; }
  // Gives the client back; unless finished, the session is left unfit for reuse. Later calls do
  // nothing.
  void end(bool finished);

 private:
  friend class SftpSession;  // the one maker of holds
  explicit Hold(SftpSession& session);

  SftpSession* session_;  // does not own; null once moved from or ended
};

using SessionHold = SftpSession::Hold;

// Dials settings.Server, checks its host key, logs in and starts the SFTP client, all within
// settings.TimeoutSec. The permit, when given, is held from the TCP connect until the session is
// ready or has failed. Errors: "SSH dial error to <host:port>: <cause>" when the connect,
// handshake, host-key check or login fails; "SFTP client init error: <cause>" when the SFTP
// client does not start, with the SSH connection already closed.
Result<std::unique_ptr<SftpSession>> dialSession(const ssh::DialSettings& settings,
                                                 std::optional<FifoSemaphore::Permit> permit);

}  // namespace remote
