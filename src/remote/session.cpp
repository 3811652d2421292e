#include "remote/session.h"

#include <utility>

#include "frame/config.h"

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

SftpSession::SftpSession(ssh::Connection connection, std::unique_ptr<ChannelTransport> transport,
                         std::unique_ptr<sftp::Client> client)
    : connection_(std::make_unique<ssh::Connection>(std::move(connection))),
      transport_(std::move(transport)),
      client_(std::move(client)) {}

SftpSession::SftpSession(SftpSession&&) noexcept = default;

SftpSession& SftpSession::operator=(SftpSession&& other) noexcept {
  if (this != &other) {
    close();
    connection_ = std::move(other.connection_);
    transport_ = std::move(other.transport_);
    client_ = std::move(other.client_);
  }
  return *this;
}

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

Result<SftpSession> connectSFTP(const std::string& overrideHost, std::int64_t overridePort,
                                const std::string& overrideUser, const std::string& overridePass) {
  const std::string& host = overrideHost.empty() ? cfg.SFTPHost : overrideHost;
  const std::int64_t port = overridePort > 0 ? overridePort : cfg.SFTPPort;
  const std::string address = host + ":" + std::to_string(port);

  ssh::ClientConfig config;
  config.User = overrideUser.empty() ? cfg.SFTPUser : overrideUser;
  config.Password = overridePass.empty() ? cfg.SFTPPassword : overridePass;
  config.TimeoutSec = cfg.TimeoutSec;
  config.HostKeys = {cfg.KnownHosts, cfg.HostKey, "SFTP_HOST_KEY"};
  // The extra keys belong to the configured server, whatever the request overrode.
  config.UseExtraKeys = address == cfg.SFTPHost + ":" + std::to_string(cfg.SFTPPort);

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
  return SftpSession(std::move(*connection), std::move(transport), std::move(*client));
}
