#include "ssh/channel.h"

#include <algorithm>
#include <array>
#include <climits>
#include <string>

namespace ssh {

namespace {

// Takes every byte of the error stream; leaves the data stream to ssh_channel_read.
int dropErrorStream(ssh_session, ssh_channel, void*, std::uint32_t len, int isStderr, void*) {
  return isStderr != 0 ? static_cast<int>(std::min<std::uint32_t>(len, INT_MAX)) : 0;
}

Error lostConnection(ssh_session session) {
  std::string text = "connection lost";
  const char* cause = ssh_get_error(session);
  if (cause != nullptr && *cause != '\0') {
    text += ": ";
    text += cause;
  }
  return Error(std::move(text), ErrorKind::ConnectionLost);
}

Error silence(std::chrono::seconds limit) {
  return Error("connection lost: no data from the server for " + std::to_string(limit.count()) + " s",
               ErrorKind::ConnectionLost);
}

}  // namespace

Channel::Channel(ssh_session session, ChannelPtr channel, std::chrono::seconds ioTimeout)
    : callbacks_(std::make_unique<ssh_channel_callbacks_struct>()),
      session_(session),
      channel_(std::move(channel)),
      ioTimeout_(ioTimeout) {
  *callbacks_ = {};
  ssh_callbacks_init(callbacks_.get());
  callbacks_->channel_data_function = dropErrorStream;
  ssh_set_channel_callbacks(channel_.get(), callbacks_.get());
}

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    channel_.reset();  // before the callbacks it uses
    callbacks_ = std::move(other.callbacks_);
    session_ = other.session_;
    channel_ = std::move(other.channel_);
    eofSent_ = other.eofSent_;
    eofReceived_ = other.eofReceived_;
    ioTimeout_ = other.ioTimeout_;
    timedOut_ = other.timedOut_;
    silence_ = std::move(other.silence_);
    readLimit_ = other.readLimit_;
    readLimitError_ = std::move(other.readLimitError_);
  }
  return *this;
}

void Channel::boundSetup(const SetupDeadline& deadline) {
  readLimit_ = deadline.at();
  readLimitError_ = deadline.silence("the SFTP start");
  readLimitError_.Kind = ErrorKind::ConnectionLost;
}

void Channel::closeWithin(std::chrono::seconds limit) {
  readLimit_ = std::chrono::steady_clock::now() + limit;
  readLimitError_ = Error("connection lost: the server did not end the channel within " +
                              std::to_string(limit.count()) + " s",
                          ErrorKind::ConnectionLost);
}

Result<std::size_t> Channel::read(std::span<std::byte> buf) {
  if (!channel_) return fail("channel closed", ErrorKind::ConnectionLost);
  if (timedOut_) return fail(silence_);
  if (eofReceived_ || buf.empty()) return 0;
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(buf.size(), INT_MAX));
  // The nearer of the silence limit and the set-up deadline, with the text of the one it is.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (ioTimeout_.count() > 0) deadline = std::chrono::steady_clock::now() + ioTimeout_;
  const bool limitFirst = readLimit_ && (!deadline || *readLimit_ < *deadline);
  if (limitFirst) deadline = readLimit_;
  for (;;) {
    // -1: no limit. A limited read returns 0 on time-out, like the end, so the deadline is ours.
    int waitMs = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut_ = true;
        silence_ = limitFirst ? readLimitError_ : silence(ioTimeout_);
        return fail(silence_);
      }
      waitMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
    }
    const int n = ssh_channel_read_timeout(channel_.get(), buf.data(), count, 0, waitMs);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0) return fail(lostConnection(session_));
    if (ssh_channel_is_eof(channel_.get()) != 0 || ssh_channel_is_closed(channel_.get()) != 0) {
      eofReceived_ = true;
      return 0;
    }
    if (ssh_is_connected(session_) == 0) return fail(lostConnection(session_));
  }
}

Result<void> Channel::write(std::span<const std::byte> data) {
  if (!channel_ || eofSent_) return fail("channel closed", ErrorKind::ConnectionLost);
  while (!data.empty()) {
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), INT_MAX));
    const int n = ssh_channel_write(channel_.get(), data.data(), count);
    if (n <= 0) return fail(lostConnection(session_));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IdleState Channel::idleState() {
  if (!channel_ || eofSent_ || eofReceived_ || timedOut_) return IdleState::Ended;
  // The first poll may only consume queued keep-alives and miss that the socket has gone; the
  // second one then sees it. A positive count is data waiting to be read.
  for (int i = 0; i < 2; ++i) {
    const int polled = ssh_channel_poll_timeout(channel_.get(), 0, 0);
    if (polled < 0) return IdleState::Ended;
    if (polled > 0) return IdleState::DataWaiting;
  }
  const bool open = ssh_is_connected(session_) != 0 && ssh_channel_is_open(channel_.get()) != 0 &&
                    ssh_channel_is_eof(channel_.get()) == 0;
  return open ? IdleState::Quiet : IdleState::Ended;
}

void Channel::sendEof() {
  if (!channel_ || eofSent_) return;
  eofSent_ = true;
  ssh_channel_send_eof(channel_.get());
}

void Channel::close() {
  if (!channel_) return;
  sendEof();
  std::array<std::byte, 32768> sink;
  while (!eofReceived_) {
    auto n = read(sink);
    if (!n) break;
  }
  channel_.reset();
}

}  // namespace ssh
