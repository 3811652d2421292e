#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// What tells one version of a file from another without reading it: a file replaced (a new
// inode, as certbot's and editors' renames make) or written in place (mtime, size) stamps
// otherwise.
struct FileStamp {
  bool Present = false;  // the path named a file that could be looked at
  std::int64_t ModifiedNs = 0;
  std::int64_t Size = 0;
  ino_t Inode = 0;
  dev_t Device = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at path (followed when a link); not Present when it cannot be looked at.
FileStamp stampOf(const std::string& path);
