#include "remote/session.h"

#include <utility>

#include "frame/config.h"
#include "remote/remote_file.h"

namespace remote {

// The SFTP client's byte stream over an SSH channel.
class ChannelTransport final : public sftp::Transport {
 public:
  explicit ChannelTransport(ssh::Channel channel) : channel_(std::move(channel)) {}

  Result<std::size_t> read(std::span<std::byte> buf) override { return channel_.read(buf); }
  Result<void> write(std::span<const std::byte> data) override { return channel_.write(data); }
  void sendEof() override { channel_.sendEof(); }

  ssh::Channel& channel() { return channel_; }

 private:
  ssh::Channel channel_;
};

namespace {

bool connectionGone(const std::optional<Error>& err) { return err && err->Kind == ErrorKind::ConnectionLost; }

template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  return r ? std::nullopt : std::optional<Error>(r.error());
}
std::optional<Error> errorOf(const DirectoryListing& listing) { return listing.Err; }

}  // namespace

Target targetFor(const std::string& overrideHost, std::int64_t overridePort, const std::string& overrideUser,
                 const std::string& overridePass) {
  return Target{
      .Host = overrideHost.empty() ? cfg.SFTPHost : overrideHost,
      .Port = overridePort > 0 ? overridePort : cfg.SFTPPort,
      .User = overrideUser.empty() ? cfg.SFTPUser : overrideUser,
      .Password = overridePass.empty() ? cfg.SFTPPassword : overridePass,
  };
}

SftpSession::SftpSession(ssh::Connection connection, std::unique_ptr<ChannelTransport> transport,
                         std::unique_ptr<sftp::Client> client)
    : connection_(std::make_unique<ssh::Connection>(std::move(connection))),
      transport_(std::move(transport)),
      client_(std::move(client)) {}

SftpSession::~SftpSession() { close(); }

void SftpSession::close() {
  if (client_) {
    client_->close();
    client_.reset();
  }
  if (transport_) {
    transport_->channel().close();
    transport_.reset();
  }
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
}

void SftpSession::replaceWith(SftpSession&& other) {
  close();
  connection_ = std::move(other.connection_);
  transport_ = std::move(other.transport_);
  client_ = std::move(other.client_);
  openFiles_ = other.openFiles_;
  spoiled_ = other.spoiled_;
}

void SftpSession::note(const std::optional<Error>& err) {
  if (err && err->Kind != ErrorKind::Status && err->Kind != ErrorKind::Eof) spoiled_ = true;
}

bool SftpSession::reusable() const { return client_ && client_->idle() && openFiles_ == 0 && !spoiled_; }

bool SftpSession::alive() { return reusable() && transport_->channel().alive(); }

template <class Op>
auto SftpSession::withRetry(Op op) {
  auto result = op();
  if (Redial redial = std::exchange(redial_, nullptr); redial && connectionGone(errorOf(result))) {
    if (auto fresh = redial()) {
      replaceWith(std::move(**fresh));
      result = op();
    }
  }
  note(errorOf(result));
  return result;
}

Result<std::string> SftpSession::workingDirectory() {
  return withRetry([&] { return remote::workingDirectory(*client_); });
}

DirectoryListing SftpSession::readDirectory(std::string_view path) {
  return withRetry([&] { return remote::readDirectory(*client_, path); });
}

Result<Entry> SftpSession::stat(std::string_view path) {
  return withRetry([&] { return remote::statPath(*client_, path); });
}

Result<RemoteFile> SftpSession::open(std::string_view path) {
  auto file = withRetry([&] { return remote::openForReading(*client_, path); });
  if (!file) return fail(file.error());
  return RemoteFile(*this, std::move(*file));
}

Result<std::unique_ptr<SftpSession>> dialSession(const Target& target,
                                                 [[maybe_unused]] std::optional<FifoSemaphore::Permit> permit) {
  const std::string address = target.address();
  ssh::ClientConfig config;
  config.User = target.User;
  config.Password = target.Password;
  config.TimeoutSec = cfg.TimeoutSec;
  config.IoTimeoutSec = cfg.SFTPIoTimeoutSec;
  config.HostKeys = {cfg.KnownHosts, cfg.HostKey, "SFTP_HOST_KEY"};
  // The extra keys belong to the configured server, whatever the request overrode.
  config.UseExtraKeys = address == cfg.SFTPHost + ":" + std::to_string(cfg.SFTPPort);

  // The permit is held until the session is ready or has failed: sshd counts a connection as
  // starting until a moment after it sent the login's success, so giving the permit back at that
  // point would let a burst exceed its MaxStartups. Once the channel is open, sshd has stopped
  // counting this one.
  auto connection = ssh::Connection::dial(address, config);
  if (!connection) return fail(connection.error().wrap("SSH dial error to " + address));

  auto channel = connection->openSubsystem("sftp");
  if (!channel) {
    connection->close();
    return fail(channel.error().wrap("SFTP client init error"));
  }
  auto transport = std::make_unique<ChannelTransport>(std::move(*channel));
  auto client = sftp::Client::start(*transport);
  if (!client) {
    transport.reset();  // frees the channel before its connection
    connection->close();
    return fail(client.error().wrap("SFTP client init error"));
  }
  return std::unique_ptr<SftpSession>(
      new SftpSession(std::move(*connection), std::move(transport), std::move(*client)));
}

}  // namespace remote
