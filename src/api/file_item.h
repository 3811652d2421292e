#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "remote/operations.h"
#include "remote/path.h"

// One entry of a directory listing, written as a JSON object in field order.
struct FileItem {
  std::string Name;       // "name"
  std::string Path;       // "path": directory and name joined and cleaned, with '/' separators
  bool IsDir = false;     // "is_dir"
  std::int64_t Size = 0;  // "size"
  std::string SizeHuman;  // "size_human"
  std::string Mtime;      // "mtime": local "YYYY-MM-DD HH:MM:SS"
  std::string Extension;  // "extension": lower case, without the dot; empty when none
};

// The text after the final '.' of the name's last element ('/' and '\' separate), lower-cased;
// empty when there is none.
std::string extensionOf(std::string_view name);

// dir: the listed directory, as the request named it. The entry's name is moved into the item.
FileItem makeFileItem(const remotepath::Joiner& dir, remote::Entry&& entry, std::string extension);

// Directories first, then each group newest first by its time text.
void sortListing(std::vector<FileItem>& items);

// The items as a JSON array, or null when there are none.
json::Raw encodeFileItems(const std::vector<FileItem>& items);
