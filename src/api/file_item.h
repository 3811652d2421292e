#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "remote/operations.h"
#include "remote/path.h"

// One entry of a directory listing, written as a JSON object in field order.
struct FileItem {
  std::string Name;       // "name"
  std::string Path;       // "path": the directory cleaned, with '/' separators, then the name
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
// A name that holds a '\' is one name on a server that lists it: it is appended to the cleaned
// directory as it is, so that the path leads to it and to no other file.
FileItem makeFileItem(const remotepath::Joiner& dir, remote::Entry&& entry, std::string extension);

// Directories first, then each group newest first by its time text.
void sortListing(std::vector<FileItem>& items);

// The items as a JSON array, or null when there are none; none when the names and paths take
// more than maxTextBytes bytes of the text, escaped as they are written.
std::optional<json::Raw> encodeFileItems(const std::vector<FileItem>& items, std::size_t maxTextBytes = SIZE_MAX);
