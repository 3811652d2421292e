#include "api/archive_names.h"

std::string_view archiveNameProblem(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != name.npos) {
    return "the server gave a name that is no single path element";
  }
  if (name.find('\\') != name.npos) return "its name holds a backslash, which some extractors take for a separator";
  return {};
}
