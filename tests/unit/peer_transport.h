#pragma once

#include <cstddef>
#include <span>

#include "remote/session.h"
#include "sftp_fake_peer.h"

namespace sftptest {

// A session's byte stream to a fake peer, for tests of sessions and what reads and writes
// through them. Does not own the peer, which must outlive it.
class PeerTransport final : public remote::SessionTransport {
 public:
  explicit PeerTransport(FakePeer& peer) : peer_(peer) {}
  Result<std::size_t> read(std::span<std::byte> buf) override { return peer_.read(buf); }
  Result<void> write(std::span<const std::byte> data) override { return peer_.write(data); }
  void sendEof() override { peer_.sendEof(); }
  ssh::IdleState idleState() override { return ssh::IdleState::Quiet; }
  void closing() override {}
  void close() override {}

 private:
  FakePeer& peer_;
};

}  // namespace sftptest
