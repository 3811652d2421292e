#pragma once

#include <span>
#include <string_view>

// A file built into the binary.
struct EmbeddedFile {
  std::string_view Name;  // the file's name, without folders
  std::string_view Data;
};

// The files of the repository's web/ folder, as they were at build time.
std::span<const EmbeddedFile> embeddedWebFiles();
