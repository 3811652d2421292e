/*
 * Decides whether a server's public key is one the operator accepts, and words the refusal when it
 * is not. Loading gathers keys for one host and port from a known_hosts file, through a
 * process-wide cache, and on request from a configured list; any failure there ends the load.
 * Checking then compares the server's key with each loaded one, so loading must come first. Keys
 * are held by shared pointers, which lets the cache and several loaded sets use the same key
 * objects at once.
 */
#include "ssh/host_key.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

#include "base/quote.h"

namespace ssh {

namespace {

// Returns a view into the caller's text, so that text must outlive the result. Dropping '\r' lets
// files with CRLF line ends parse.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The fallback matters because building a std::string from a null pointer is undefined.
std::string keyType(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name != nullptr ? name : "unknown";
}

// Used for error texts, so a hash that cannot be computed becomes "?" instead of a failure of its
// own.
std::string fingerprint(ssh_key key) {
  unsigned char* raw = nullptr;
  std::size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &raw, &len) != SSH_OK) return "?";
  HashPtr hash(raw);
  LibsshString text(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash.get(), len));
  return text ? std::string(text.get()) : "?";
}

using SharedKey = std::shared_ptr<ssh_key_struct>;

// Takes over the key: the last holder frees it through KeyDeleter, so the caller must not free it.
SharedKey share(ssh_key key) { return SharedKey(key, KeyDeleter()); }

// The keys a known_hosts file lists for one name.
Result<std::vector<SharedKey>> readKnownHosts(const std::string& path, const std::string& name) {
  std::vector<SharedKey> keys;
  std::ifstream file(path);
  if (!file) {
    // Saved at once, since building the message below could overwrite errno.
    const int err = errno;
    if (err != ENOENT) return fail("ssh: cannot read known hosts file " + path + ": " + std::strerror(err));
    return keys;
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
    keys.push_back(share(entry->publickey));
    // The key now belongs to the shared pointer. Freeing the entry also frees the key it still
    // points to, so without this reset the key would be freed twice.
    entry->publickey = nullptr;
  }
  return keys;
}

// What tells one version of a file from another without reading it.
using FileStamp = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

// The inode catches a file replaced by rename, and the change time catches an edit whose
// modification time was set back afterwards.
FileStamp stampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// known_hosts keys by file and name, as last read, while the file is unchanged. Every dial used
// to read and parse the file again (with hashed names, an HMAC per line).
class KnownHostsCache {
 public:
  Result<std::vector<SharedKey>> keys(const std::string& path, const std::string& name) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return readKnownHosts(path, name);  // missing, or its error
    // File times have the granularity of a clock tick: a file changed within the same tick
    // (and to the same size) would look unchanged, so one changed in the last seconds is read
    // and not kept.
    const std::time_t newest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
    // With a change at second 100, a call at 101 reads without caching (1 < 2) and a call at 102
    // may use the cache. A file time in the future gives a negative difference, so it too is read
    // each time.
    if (std::time(nullptr) - newest < kSettledSec) return readKnownHosts(path, name);
    // Taken before the file is read: if the file changes in between, the stored stamp is already
    // out of date and the next call reads again.
    const FileStamp stamp = stampOf(st);
    const auto key = std::make_pair(path, name);
    {
      const std::lock_guard lock(mutex_);
      if (auto it = cached_.find(key); it != cached_.end() && it->second.Stamp == stamp) return it->second.Keys;
    }
    // Read without the lock, so a slow file does not hold up other threads. Two threads may read
    // the same file at once; the later one overwrites the entry.
    auto keys = readKnownHosts(path, name);
    if (!keys) return keys;
    const std::lock_guard lock(mutex_);
    // Key lists already handed out survive the clearing, because they hold their own references.
    if (cached_.size() >= kMaxNames) cached_.clear();  // names come from requests: keep the map small
    cached_[key] = Cached{stamp, *keys};
    return keys;
  }

 private:
  static constexpr std::size_t kMaxNames = 64;
  static constexpr std::time_t kSettledSec = 2;
  struct Cached {
    FileStamp Stamp;
    std::vector<SharedKey> Keys;
  };
  // Guards cached_.
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Cached> cached_;
};

KnownHostsCache knownHostsCache;

}  // namespace

Result<std::vector<KeyText>> parseKeyList(std::string_view text) {
  std::vector<KeyText> keys;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of(",\n");
    const std::string_view item = trim(text.substr(0, end));
    // For the last item end is npos, and npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (item.empty()) continue;
    const std::size_t blank = item.find_first_of(" \t");
    // The item is already trimmed, so a blank inside it means that something follows the type.
    if (blank == std::string_view::npos) return fail("ssh: accepted host key " + quoted(item) + " has no key data");
    const std::string_view rest = trim(item.substr(blank + 1));
    // Cuts off the comment: "ssh-rsa AAAA me" leaves "AAAA me" in rest and gives "AAAA". Without a
    // comment, npos takes all of rest.
    keys.push_back(KeyText{std::string(item.substr(0, blank)), std::string(rest.substr(0, rest.find_first_of(" \t")))});
  }
  return keys;
}

std::string knownHostsName(std::string_view host, std::uint16_t port) {
  std::string name(host);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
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
    auto keys = knownHostsCache.keys(policy.KnownHostsFile, name);
    if (!keys) return fail(keys.error());
    // Moves out of this call's own copy of the list; the cache keeps its pointers.
    for (SharedKey& key : *keys) out.keys_.push_back(Entry{std::move(key), true});
  }

  if (extra) {
    auto list = parseKeyList(policy.ExtraKeys);
    if (!list) return fail(list.error().Text + " in " + policy.ExtraKeysName);
    for (const KeyText& k : *list) {
      const enum ssh_keytypes_e type = ssh_key_type_from_name(k.Type.c_str());
      ssh_key raw = nullptr;
      // An unknown type stops here before the import is tried. One unreadable key fails the whole
      // load, unlike a bad known_hosts line, which is skipped.
      if (type == SSH_KEYTYPE_UNKNOWN || ssh_pki_import_pubkey_base64(k.Base64.c_str(), type, &raw) != SSH_OK) {
        return fail("ssh: cannot read accepted host key " + quoted(k.Type + " " + k.Base64) + " in " +
                    policy.ExtraKeysName);
      }
      out.keys_.push_back(Entry{share(raw), false});
    }
  }
  return out;
}

std::vector<std::string> AcceptedKeys::keyTypes() const {
  std::vector<std::string> types;
  for (const Entry& e : keys_) {
    std::string t = keyType(e.Key.get());
    // Keeps the order of first appearance, so types from the file come before those from the extra
    // list.
    if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(std::move(t));
  }
  return types;
}

// One equal key is enough, even if other accepted keys of that type differ. The two flags only
// choose the error text: a differing key of the same type reads as changed, while an accepted
// ssh-rsa key alone does not make an offered ssh-ed25519 key count as changed.
Result<void> AcceptedKeys::check(ssh_key key) const {
  bool sameTypeInFile = false;
  bool sameTypeExtra = false;
  const std::string type = keyType(key);
  for (const Entry& e : keys_) {
    if (ssh_key_cmp(key, e.Key.get(), SSH_KEY_CMP_PUBLIC) == 0) return {};
    if (keyType(e.Key.get()) == type) (e.FromFile ? sameTypeInFile : sameTypeExtra) = true;
  }

  const std::string name = knownHostsName(host_, port_);
  // The default path appears in the suggested commands only; no keys are read from it here.
  const std::string file = file_.empty() ? "~/.ssh/known_hosts" : file_;
  const std::string offered = type + " " + fingerprint(key);
  // Appended through tee rather than ">>": the command stays pasteable from a JSON reply, where
  // '>' is written as an escape.
  const std::string scan = "ssh-keyscan -p " + std::to_string(port_) + " " + host_ + " | tee -a " + file;
  if (sameTypeInFile || sameTypeExtra) {
    std::string text = "ssh: host key for " + name + " has changed: the server offered " + offered +
                       ", which differs from the accepted " + type +
                       " key (the server's key was replaced, or someone is intercepting the connection); "
                       "if the change is expected, ";
    // When both sources hold a differing key of this type, the advice is about the file.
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
