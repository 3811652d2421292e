#include "frame/key_table.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

#include "base/quote.h"

namespace {

constexpr std::string_view kHashPrefix = "sha256:";
constexpr std::string_view kNone = "-";
constexpr std::size_t kFields = 5;
constexpr std::string_view kDefaultName = "default";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

Result<KeyHash> parseHash(std::string_view field) {
  if (!field.starts_with(kHashPrefix)) return fail("the hash does not start with \"sha256:\"");
  field.remove_prefix(kHashPrefix.size());
  KeyHash hash{};
  if (field.size() != hash.size() * 2) return fail("the hash is not 64 hex digits");
  for (std::size_t i = 0; i < hash.size(); ++i) {
    const int high = hexValue(field[2 * i]);
    const int low = hexValue(field[2 * i + 1]);
    if (high < 0 || low < 0) return fail("the hash is not 64 hex digits");
    hash[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return hash;
}

// One line's entry, or why it is refused; the reason never holds the hash's text.
Result<KeyTable::Entry> parseEntry(std::string_view line) {
  const auto fields = splitFields(line);
  if (fields.size() != kFields) {
    return fail(std::to_string(fields.size()) + " fields where an entry has 5 (name, hash, folder, rights, expiry)");
  }
  if (!validKeyName(fields[0])) return fail("the name is not 1 to 64 of a-z, 0-9, \"_\", \".\", \"-\"");
  KeyTable::Entry entry;
  entry.Who.Name = fields[0];
  auto hash = parseHash(fields[1]);
  if (!hash) return std::unexpected(hash.error());
  entry.Hash = *hash;
  auto folder = parseKeyFolder(fields[2]);
  if (!folder) return std::unexpected(folder.error());
  entry.Who.Folder = std::move(*folder);
  auto rights = parseRights(fields[3]);
  if (!rights) return std::unexpected(rights.error());
  entry.Who.Rights = *rights;
  auto expiry = parseExpiry(fields[4]);
  if (!expiry) return std::unexpected(expiry.error());
  entry.Who.Expires = *expiry;
  return entry;
}

}  // namespace

KeyHash hashKey(std::string_view key) {
  KeyHash hash{};
  unsigned int size = 0;
  EVP_Digest(key.data(), key.size(), hash.data(), &size, EVP_sha256(), nullptr);
  return hash;
}

std::string hashText(const KeyHash& hash) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text(kHashPrefix);
  for (const unsigned char b : hash) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

bool validKeyName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  });
}

Result<std::string> parseKeyFolder(std::string_view field) {
  std::string folder;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c != '%') {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("the folder holds a control character");
      folder += c;
      continue;
    }
    if (field.size() < i + 3 || hexValue(field[i + 1]) < 0 || hexValue(field[i + 2]) < 0) {
      return fail("the folder has a \"%\" that is not followed by two hex digits");
    }
    const char byte = static_cast<char>(hexValue(field[i + 1]) * 16 + hexValue(field[i + 2]));
    if (byte == '\0') return fail("the folder holds a NUL byte (%00)");
    folder += byte;
    i += 2;
  }
  std::string_view rest = folder;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return fail("the folder has a \"..\" element");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (folder == ".") folder.clear();
  return folder;
}

std::string keyFolderField(std::string_view folder) {
  if (folder.empty()) return ".";
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string field;
  for (const char c : folder) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '%') {
      field += '%';
      field += kDigits[b >> 4];
      field += kDigits[b & 0xF];
    } else {
      field += c;
    }
  }
  return field;
}

Result<RightSet> parseRights(std::string_view field) {
  RightSet rights;
  if (field == kNone) return rights;
  while (true) {
    const std::size_t comma = field.find(',');
    const std::string_view name = field.substr(0, comma);
    const auto right = rightNamed(name);
    if (!right) {
      return fail(name.empty() ? std::string("the rights have an empty name")
                               : "the rights name " + quoted(name) +
                                     ", not one of read, archive, link, test, test-overrides, write");
    }
    rights.add(*right);
    if (comma == std::string_view::npos) return rights;
    field.remove_prefix(comma + 1);
  }
}

std::string rightsField(const RightSet& rights) {
  const auto names = rights.names();
  if (names.empty()) return std::string(kNone);
  std::string field;
  for (const auto& name : names) field += (field.empty() ? "" : ",") + name;
  return field;
}

Result<std::optional<std::int64_t>> parseExpiry(std::string_view field) {
  if (field == kNone) return std::optional<std::int64_t>();
  const auto bad = [] { return fail("the expiry is neither \"-\" nor a UTC time YYYY-MM-DDTHH:MM:SSZ"); };
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (field.size() != kShape.size()) return bad();
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? (field[i] < '0' || field[i] > '9') : field[i] != kShape[i]) return bad();
  }
  const auto number = [&](std::size_t at, std::size_t digits) {
    int n = 0;
    for (std::size_t i = at; i < at + digits; ++i) n = n * 10 + (field[i] - '0');
    return n;
  };
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  const std::tm given = tm;
  const std::time_t t = timegm(&tm);
  // timegm carries a day 31 of a 30-day month into the next: such a date is no date.
  if (tm.tm_year != given.tm_year || tm.tm_mon != given.tm_mon || tm.tm_mday != given.tm_mday ||
      tm.tm_hour != given.tm_hour || tm.tm_min != given.tm_min || tm.tm_sec != given.tm_sec) {
    return bad();
  }
  return std::optional<std::int64_t>(static_cast<std::int64_t>(t));
}

std::string expiryText(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

Principal defaultPrincipal(RightSet rights) {
  return Principal{.Name = std::string(kDefaultName), .Folder = {}, .Rights = rights};
}

KeyTable::Reading KeyTable::read(std::string_view text, const std::optional<std::string>& defaultKey,
                                 RightSet defaultRights) {
  struct Parsed {
    std::size_t Line;
    Result<Entry> Got;
  };
  std::vector<Parsed> parsed;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    ++lineNumber;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('#') || std::ranges::all_of(line, isBlank)) continue;
    parsed.push_back({lineNumber, parseEntry(line)});
  }

  Reading reading;
  std::optional<KeyHash> defaultHash;
  if (defaultKey) {
    defaultHash = hashKey(*defaultKey);
    reading.Table.entries_.push_back(Entry{.Who = defaultPrincipal(defaultRights), .Hash = *defaultHash});
    reading.Table.hasDefault_ = true;
  }
  std::map<std::string, std::vector<std::size_t>> byName;
  std::map<KeyHash, std::vector<std::size_t>> byHash;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i].Got) continue;
    byName[parsed[i].Got->Who.Name].push_back(parsed[i].Line);
    byHash[parsed[i].Got->Hash].push_back(parsed[i].Line);
  }
  const auto others = [](const std::vector<std::size_t>& lines, std::size_t self) {
    std::string numbers;
    for (const std::size_t l : lines) {
      if (l != self) numbers += (numbers.empty() ? "" : ", ") + std::to_string(l);
    }
    return numbers;
  };
  for (const Parsed& p : parsed) {
    const std::string where = "line " + std::to_string(p.Line) + ": ";
    if (!p.Got) {
      reading.Warnings.push_back(where + "refused: " + p.Got.error().Text);
      continue;
    }
    const Entry& e = *p.Got;
    const std::string named = where + "key " + quoted(e.Who.Name) + " refused: ";
    if (defaultKey && e.Who.Name == kDefaultName) {
      reading.Warnings.push_back(named + "\"default\" is API_KEY's name");
    } else if (defaultHash && e.Hash == *defaultHash) {
      reading.Warnings.push_back(named + "its hash is API_KEY's");
    } else if (const auto& lines = byName[e.Who.Name]; lines.size() > 1) {
      reading.Warnings.push_back(named + "line " + others(lines, p.Line) + " has the same name");
    } else if (const auto& same = byHash[e.Hash]; same.size() > 1) {
      reading.Warnings.push_back(named + "line " + others(same, p.Line) + " has the same hash");
    } else {
      reading.Table.entries_.push_back(e);
    }
  }
  return reading;
}

namespace {

using HashWords = std::array<std::uint64_t, sizeof(KeyHash) / sizeof(std::uint64_t)>;

HashWords wordsOf(const KeyHash& hash) {
  HashWords words{};
  std::memcpy(words.data(), hash.data(), sizeof words);
  return words;
}

}  // namespace

const Principal* KeyTable::find(std::string_view key, std::size_t* compared) const {
  const KeyHash presented = hashKey(key);
  const HashWords mine = wordsOf(presented);
  // Every entry is compared, word by word without an early exit, and the match kept by a mask, so
  // no branch depends on the bytes or on where the match is. Four 64-bit words an entry keep a
  // table of 1,000 keys to a few microseconds a request.
  std::size_t match = 0;  // one past the matching entry's index; 0: none
  std::size_t count = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const HashWords theirs = wordsOf(entries_[i].Hash);
    std::uint64_t differs = 0;
    for (std::size_t w = 0; w < mine.size(); ++w) differs |= mine[w] ^ theirs[w];
    // All ones when differs is zero, else zero, without a branch.
    const std::size_t mask = static_cast<std::size_t>(((differs | (0 - differs)) >> 63) - 1);
    match = (match & ~mask) | ((i + 1) & mask);
    ++count;
  }
  if (compared != nullptr) *compared = count;
  return match == 0 ? nullptr : &entries_[match - 1].Who;
}

const Principal* KeyTable::named(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.Who.Name == name) return &e.Who;
  }
  return nullptr;
}
