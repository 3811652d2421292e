#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fifo_semaphore.h"
#include "remote/operations.h"
#include "sftp/client.h"
#include "ssh/connection.h"

namespace remote {

class ChannelTransport;
class RemoteFile;

// Where a session goes and as whom.
struct Target {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;

  // "host:port" as dialled.
  [[nodiscard]] std::string address() const { return Host + ":" + std::to_string(Port); }
};

// The configured server and account, with each override that is set in its place (a port only
// when above 0).
Target targetFor(const std::string& overrideHost, std::int64_t overridePort, const std::string& overrideUser,
                 const std::string& overridePass);

// One SSH connection and the SFTP client over it, with the remote operations the handlers use.
// Used by one thread at a time. It keeps track of whether it may serve another request: no
// file left open, no request outstanding, and no failure other than an error status from the
// server.
class SftpSession {
 public:
  // Makes a fresh session to the same server; used once, when the first operation on a reused
  // session finds its connection gone.
  using Redial = std::function<Result<std::unique_ptr<SftpSession>>()>;

  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;
  ~SftpSession();

  Result<std::string> workingDirectory();
  DirectoryListing readDirectory(std::string_view path);
  Result<Entry> stat(std::string_view path);
  // The file belongs to this session, which must outlive it.
  Result<RemoteFile> open(std::string_view path);

  // Clean enough to hand to another request.
  [[nodiscard]] bool reusable() const;
  // Answers what the server sent while the session sat idle; false when the session is dead.
  bool alive();
  // Arms the one retry of the next operation on a fresh session when the connection turns out
  // to be gone.
  void retryOnLostConnection(Redial redial) { redial_ = std::move(redial); }

  // Closes the SFTP client (EOF, then waits for the server's end of the channel), then the SSH
  // connection (at once, no disconnect message). Errors are ignored; later calls do nothing.
  void close();

 private:
  friend class RemoteFile;
  friend Result<std::unique_ptr<SftpSession>> dialSession(const Target&, std::optional<FifoSemaphore::Permit>);

  SftpSession(ssh::Connection connection, std::unique_ptr<ChannelTransport> transport,
              std::unique_ptr<sftp::Client> client);

  // Runs the first operation of a reused session again on a fresh connection when it found the
  // old one gone; nothing has reached the client by then.
  template <class Op>
  auto withRetry(Op op);
  // Takes over the connection of other, closing its own first.
  void replaceWith(SftpSession&& other);
  // Records a failure that leaves the session unfit for reuse (anything but an error status).
  void note(const std::optional<Error>& err);

  // Destroyed in reverse order: the SFTP client, then the channel it reads, then the connection.
  std::unique_ptr<ssh::Connection> connection_;
  std::unique_ptr<ChannelTransport> transport_;
  std::unique_ptr<sftp::Client> client_;
  int openFiles_ = 0;
  bool spoiled_ = false;
  Redial redial_;
};

// Dials target, checks its host key, logs in and starts the SFTP client. The permit, when given,
// is held from the TCP connect until the session is ready or has failed. Errors: "SSH dial
// error to <host:port>: <cause>" when the connect, handshake, host-key check or authentication
// fails; "SFTP client init error: <cause>" when the SFTP client does not start, with the SSH
// connection already closed.
Result<std::unique_ptr<SftpSession>> dialSession(const Target& target,
                                                 std::optional<FifoSemaphore::Permit> permit);

}  // namespace remote
