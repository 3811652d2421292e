#include "app/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/key_command.h"

#include "base/quote.h"
#include "base/version.h"

std::optional<int> commandLine(int argc, char** argv, std::string_view usage) {
  if (argc < 2) return std::nullopt;
  const std::string_view arg = argv[1];
  if (arg == "key") {
    const std::vector<std::string_view> rest(argv + 2, argv + argc);
    return keyCommand(rest, stdin, stdout, stderr);
  }
  const std::string text(usage);
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(text.c_str(), stdout);
    return EXIT_SUCCESS;
  }
  if (argc == 2 && arg == "--version") {
    std::printf("%s %s\n", std::string(kProductName).c_str(), std::string(kVersion).c_str());
    return EXIT_SUCCESS;
  }
  std::fprintf(stderr, "vantorel: unknown argument %s\n\n%s", quoted(arg).c_str(), text.c_str());
  return 2;
}
