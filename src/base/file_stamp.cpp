#include "base/file_stamp.h"

#include <sys/stat.h>

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileStamp{.Present = true,
                   .ModifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   .Size = static_cast<std::int64_t>(st.st_size),
                   .Inode = st.st_ino,
                   .Device = st.st_dev};
}
