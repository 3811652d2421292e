#pragma once

#include <cstdint>

#include "ssh/address.h"
#include "ssh/algorithms.h"
#include "ssh/host_key.h"
#include "ssh/login.h"

namespace ssh {

// Everything a dial needs: where, as whom, which algorithms, which host keys and how long to
// wait. Built once from the settings at start-up (and per connection test with its overrides),
// then only read.
struct DialSettings {
  Endpoint Server;
  Credentials Login;
  Offer Algorithms = defaultOffer();
  HostKeyPolicy HostKeys;
  // Whether HostKeys.ExtraKeys are accepted for Server.
  bool UseExtraKeys = false;
  // Bounds the whole set-up, from the TCP connect to the SFTP version reply: 0 no limit of ours,
  // negative fails at once.
  std::int64_t TimeoutSec = 0;
  // Longest silence from the server while a channel read waits after the set-up; 0: no limit.
  std::int64_t IoTimeoutSec = 0;
};

}  // namespace ssh
