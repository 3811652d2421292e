#include "ssh/host_key.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/quote.h"

namespace ssh {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string keyType(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name != nullptr ? name : "unknown";
}

std::string fingerprint(ssh_key key) {
  unsigned char* raw = nullptr;
  std::size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &raw, &len) != SSH_OK) return "?";
  HashPtr hash(raw);
  LibsshString text(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash.get(), len));
  return text ? std::string(text.get()) : "?";
}

}  // namespace

Result<std::vector<KeyText>> parseKeyList(std::string_view text) {
  std::vector<KeyText> keys;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of(",\n");
    const std::string_view item = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (item.empty()) continue;
    const std::size_t blank = item.find_first_of(" \t");
    if (blank == std::string_view::npos) return fail("ssh: accepted host key " + quoted(item) + " has no key data");
    const std::string_view rest = trim(item.substr(blank + 1));
    keys.push_back(KeyText{std::string(item.substr(0, blank)), std::string(rest.substr(0, rest.find_first_of(" \t")))});
  }
  return keys;
}

std::string knownHostsName(std::string_view host, std::uint16_t port) {
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (port == 22) return name;
  return "[" + name + "]:" + std::to_string(port);
}

Result<AcceptedKeys> AcceptedKeys::load(const HostKeyPolicy& policy, std::string_view host, std::uint16_t port,
                                        bool extra) {
  AcceptedKeys out;
  out.host_ = host;
  out.port_ = port;
  out.file_ = policy.KnownHostsFile;
  out.extraName_ = policy.ExtraKeysName;
  const std::string name = knownHostsName(host, port);

  if (!policy.KnownHostsFile.empty()) {
    std::ifstream file(policy.KnownHostsFile);
    if (!file) {
      const int err = errno;
      if (err != ENOENT) {
        return fail("ssh: cannot read known hosts file " + policy.KnownHostsFile + ": " + std::strerror(err));
      }
    }
    std::string line;
    while (std::getline(file, line)) {
      // libssh splits fields at blanks only.
      std::replace(line.begin(), line.end(), '\t', ' ');
      const std::string_view content = trim(line);
      if (content.empty() || content.front() == '#') continue;
      ssh_knownhosts_entry* raw = nullptr;
      // SSH_AGAIN: the line is for another host; an error: a line libssh cannot read, skipped.
      if (ssh_known_hosts_parse_line(name.c_str(), std::string(content).c_str(), &raw) != SSH_OK) continue;
      KnownHostsEntryPtr entry(raw);
      out.keys_.push_back(Entry{KeyPtr(entry->publickey), true});
      entry->publickey = nullptr;
    }
  }

  if (extra) {
    auto list = parseKeyList(policy.ExtraKeys);
    if (!list) return fail(list.error().Text + " in " + policy.ExtraKeysName);
    for (const KeyText& k : *list) {
      const enum ssh_keytypes_e type = ssh_key_type_from_name(k.Type.c_str());
      ssh_key raw = nullptr;
      if (type == SSH_KEYTYPE_UNKNOWN || ssh_pki_import_pubkey_base64(k.Base64.c_str(), type, &raw) != SSH_OK) {
        return fail("ssh: cannot read accepted host key " + quoted(k.Type + " " + k.Base64) + " in " +
                    policy.ExtraKeysName);
      }
      out.keys_.push_back(Entry{KeyPtr(raw), false});
    }
  }
  return out;
}

std::vector<std::string> AcceptedKeys::keyTypes() const {
  std::vector<std::string> types;
  for (const Entry& e : keys_) {
    std::string t = keyType(e.Key.get());
    if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(std::move(t));
  }
  return types;
}

Result<void> AcceptedKeys::check(ssh_key key) const {
  bool sameTypeInFile = false;
  bool sameTypeExtra = false;
  const std::string type = keyType(key);
  for (const Entry& e : keys_) {
    if (ssh_key_cmp(key, e.Key.get(), SSH_KEY_CMP_PUBLIC) == 0) return {};
    if (keyType(e.Key.get()) == type) (e.FromFile ? sameTypeInFile : sameTypeExtra) = true;
  }

  const std::string name = knownHostsName(host_, port_);
  const std::string file = file_.empty() ? "~/.ssh/known_hosts" : file_;
  const std::string offered = type + " " + fingerprint(key);
  const std::string scan = "ssh-keyscan -p " + std::to_string(port_) + " " + host_ + " >> " + file;
  if (sameTypeInFile || sameTypeExtra) {
    std::string text = "ssh: host key for " + name + " has changed: the server offered " + offered +
                       ", which differs from the accepted " + type +
                       " key (the server's key was replaced, or someone is intercepting the connection); "
                       "if the change is expected, ";
    if (sameTypeInFile) {
      text += "remove the old key with: ssh-keygen -R \"" + name + "\" -f " + file + ", then add the new one with: " + scan;
    } else {
      text += "replace the key in " + extraName_;
    }
    return fail(std::move(text));
  }
  return fail("ssh: host key for " + name + " is not accepted (no known key; the server offered " + offered +
              "); add it with: " + scan);
}

}  // namespace ssh
