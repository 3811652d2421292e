#include "app/key_command.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/quote.h"
#include "frame/key_table.h"

namespace {

constexpr std::size_t kKeyBytes = 32;

std::string base64url(std::span<const unsigned char> bytes) {
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  std::uint32_t bits = 0;
  int held = 0;
  for (const unsigned char b : bytes) {
    bits = (bits << 8) | b;
    held += 8;
    while (held >= 6) {
      held -= 6;
      text += kDigits[(bits >> held) & 0x3F];
    }
  }
  if (held > 0) text += kDigits[(bits << (6 - held)) & 0x3F];
  return text;
}

// 256 bits from the kernel's generator; getrandom blocks only until it is seeded.
bool randomBytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

int usageError(std::FILE* err, const std::string& why) {
  std::fprintf(err,
               "vantorel key: %s\n\nUsage: vantorel key new NAME [--folder F] [--rights r,...] [--expires DATE]\n"
               "       vantorel key hash < key\n",
               why.c_str());
  return 2;
}

int newKey(std::span<const std::string_view> args, std::FILE* out, std::FILE* err) {
  if (args.empty()) return usageError(err, "key new needs a NAME");
  const std::string_view name = args[0];
  if (!validKeyName(name)) return usageError(err, "the name is not 1 to 64 of a-z, 0-9, \"_\", \".\", \"-\"");
  std::string folder;
  RightSet rights{Right::Read};
  std::optional<std::int64_t> expires;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string_view option = args[i];
    if (i + 1 >= args.size()) return usageError(err, std::string(option) + " needs a value");
    const std::string_view value = args[i + 1];
    if (option == "--folder") {
      folder = value;
      if (auto checked = parseKeyFolder(keyFolderField(folder)); !checked) return usageError(err, checked.error().Text);
    } else if (option == "--rights") {
      auto parsed = parseRights(value);
      if (!parsed) return usageError(err, parsed.error().Text);
      rights = *parsed;
    } else if (option == "--expires") {
      auto parsed = parseExpiry(value);
      if (!parsed) return usageError(err, parsed.error().Text);
      expires = *parsed;
    } else {
      return usageError(err, "unknown option " + quoted(option));
    }
  }
  std::array<unsigned char, kKeyBytes> bytes{};
  if (!randomBytes(bytes)) {
    std::fprintf(err, "vantorel key: no random bytes from the system\n");
    return EXIT_FAILURE;
  }
  const std::string key = base64url(bytes);
  const std::string entry = std::string(name) + "  " + hashText(hashKey(key)) + "  " + keyFolderField(folder) + "  " +
                            rightsField(rights) + "  " + (expires ? expiryText(*expires) : std::string("-"));
  std::fprintf(out, "%s\n%s\n", key.c_str(), entry.c_str());
  return EXIT_SUCCESS;
}

int hashOfKey(std::FILE* in, std::FILE* out, std::FILE* err) {
  std::string key;
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) key += static_cast<char>(c);
  if (key.ends_with('\r')) key.pop_back();
  if (key.empty()) return usageError(err, "key hash reads a key from standard input, and got none");
  std::fprintf(out, "%s\n", hashText(hashKey(key)).c_str());
  return EXIT_SUCCESS;
}

}  // namespace

int keyCommand(std::span<const std::string_view> args, std::FILE* in, std::FILE* out, std::FILE* err) {
  if (!args.empty() && args[0] == "new") return newKey(args.subspan(1), out, err);
  if (args.size() == 1 && args[0] == "hash") return hashOfKey(in, out, err);
  return usageError(err, args.empty() ? "key needs new or hash" : "unknown argument " + quoted(args[0]));
}
