#pragma once

#include <memory>

#include <libssh/libssh.h>

// Owners for libssh's C handles: one deleter per type, std::unique_ptr around it.
namespace ssh {

struct SessionDeleter {
  void operator()(ssh_session s) const { ssh_free(s); }
};
struct ChannelDeleter {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct KnownHostsEntryDeleter {
  void operator()(ssh_knownhosts_entry* e) const { ssh_knownhosts_entry_free(e); }
};
// Strings that libssh allocates for its callers.
struct LibsshStringDeleter {
  void operator()(char* s) const { ssh_string_free_char(s); }
};
struct HashDeleter {
  void operator()(unsigned char* h) const { ssh_clean_pubkey_hash(&h); }
};

// Frees the session, and with it the socket handed over with SSH_OPTIONS_FD. Sends nothing.
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;
// Frees the channel; libssh sends CHANNEL_CLOSE first if the channel is still open. Must be
// reset before the session that owns the channel.
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;
using KnownHostsEntryPtr = std::unique_ptr<ssh_knownhosts_entry, KnownHostsEntryDeleter>;
using LibsshString = std::unique_ptr<char, LibsshStringDeleter>;
using HashPtr = std::unique_ptr<unsigned char, HashDeleter>;

}  // namespace ssh
