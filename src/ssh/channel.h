#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "base/error.h"
#include "ssh/libssh_handles.h"
#include "ssh/setup_deadline.h"

namespace ssh {

class Connection;

// What a channel that nobody reads is doing.
enum class IdleState { Quiet, DataWaiting, Ended };

// One open "session" channel. Used from one thread; must not outlive its Connection. The
// channel's error stream is dropped as it arrives, so it can never fill the window.
class Channel {
 public:
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&& other) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Frees the channel without waiting for the peer.
  ~Channel() = default;

  // Waits for data and reads at most buf.size() bytes; 0 once the server has ended its side.
  // A broken connection is ErrorKind::ConnectionLost, and so is a wait for data longer than the
  // channel's silence limit (if it has one), after which every read fails at once.
  Result<std::size_t> read(std::span<std::byte> buf);

  // Writes all of data, waiting for window space as needed.
  Result<void> write(std::span<const std::byte> data);

  // Processes, without waiting, what the server sent while nobody read: keep-alive requests are
  // answered, unless data waits to be read first (libssh reads no further until it is).
  IdleState idleState();

  // Until endSetup, reads wait no longer than the set-up deadline, and past it fail with its text
  // ("... during the SFTP start ...") as a lost connection.
  void boundSetup(const SetupDeadline& deadline);
  void endSetup() { readLimit_.reset(); }
  // From now on every read, those of close() too, ends by limit from now: a server that never
  // ends its side cannot hold the caller.
  void closeWithin(std::chrono::seconds limit);

  // Tells the server that nothing more will be written; later calls do nothing.
  void sendEof();

  // Ends the channel in order: EOF unless already sent, reads to the server's end (or until the
  // silence limit runs out), then frees it. Errors are ignored; later calls do nothing.
  void close();

 private:
  friend class Connection;

  // ioTimeout: the silence limit of every read; 0 none.
  Channel(ssh_session session, ChannelPtr channel, std::chrono::seconds ioTimeout);

  // Declared before channel_: libssh holds its address until the channel is freed.
  std::unique_ptr<ssh_channel_callbacks_struct> callbacks_;
  ssh_session session_ = nullptr;  // not owned
  ChannelPtr channel_;
  bool eofSent_ = false;
  bool eofReceived_ = false;
  std::chrono::seconds ioTimeout_{0};
  // The server fell silent past ioTimeout_ or the set-up deadline: a lost connection, so closing
  // does not wait again. silence_ is the text of every later read.
  bool timedOut_ = false;
  Error silence_;
  // A time by which every read ends (the set-up's deadline, or the close's), and its text.
  std::optional<std::chrono::steady_clock::time_point> readLimit_;
  Error readLimitError_;
};

}  // namespace ssh
