#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "sftp/client.h"
#include "ssh/connection.h"

class ChannelTransport;

// One SSH connection and the SFTP client over it, owned by one request.
class SftpSession {
 public:
  SftpSession(SftpSession&&) noexcept;
  SftpSession& operator=(SftpSession&&) noexcept;
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;
  ~SftpSession();

  // The SFTP client for the remote operations; valid until close().
  sftp::Client& sftp() { return *client_; }

  // Closes the SFTP client (EOF, then waits for the server's end of the channel), then the SSH
  // connection (at once, no disconnect message). Errors are ignored; later calls do nothing.
  void close();

 private:
  friend Result<SftpSession> connectSFTP(const std::string&, std::int64_t, const std::string&,
                                         const std::string&);
  SftpSession(ssh::Connection connection, std::unique_ptr<ChannelTransport> transport,
              std::unique_ptr<sftp::Client> client);

  // Destroyed in reverse order: the SFTP client, then the channel it reads, then the connection.
  std::unique_ptr<ssh::Connection> connection_;
  std::unique_ptr<ChannelTransport> transport_;
  std::unique_ptr<sftp::Client> client_;
};

// Opens a session to the configured SFTP server; each override replaces its setting when it is
// not empty (the port: above 0). Errors: "SSH dial error to <host:port>: <cause>" when the
// connect, handshake, host-key check or authentication fails; "SFTP client init error: <cause>"
// when the SFTP client does not start, with the SSH connection already closed.
Result<SftpSession> connectSFTP(const std::string& overrideHost, std::int64_t overridePort,
                                const std::string& overrideUser, const std::string& overridePass);
