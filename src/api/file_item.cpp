#include "api/file_item.h"

#include <algorithm>

#include "base/size_text.h"
#include "base/time_text.h"
#include "base/unicode.h"
#include "remote/path.h"

std::string extensionOf(std::string_view name) {
  const auto stop = name.find_last_of("./\\");
  if (stop == std::string_view::npos || name[stop] != '.') return {};
  return lowerCase(name.substr(stop + 1));
}

FileItem makeFileItem(std::string_view dir, const remote::Entry& entry, std::string extension) {
  return FileItem{
      .Name = entry.Name,
      .Path = remotepath::toSlash(remotepath::join(dir, entry.Name)),
      .IsDir = entry.IsDir,
      .Size = entry.Size,
      .SizeHuman = formatBytes(entry.Size),
      .Mtime = localDateTime(entry.Mtime),
      .Extension = std::move(extension),
  };
}

void sortListing(std::vector<FileItem>& items) {
  // Ties (same kind, same second) fall back on the name so that the order is repeatable.
  std::sort(items.begin(), items.end(), [](const FileItem& a, const FileItem& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    if (a.Mtime != b.Mtime) return a.Mtime > b.Mtime;
    return a.Name < b.Name;
  });
}

json::Raw encodeFileItems(const std::vector<FileItem>& items) {
  if (items.empty()) return {"null"};
  std::string out = "[";
  for (const FileItem& item : items) {
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    json::appendString(out, item.Name);
    out += ",\"path\":";
    json::appendString(out, item.Path);
    out += item.IsDir ? ",\"is_dir\":true,\"size\":" : ",\"is_dir\":false,\"size\":";
    json::appendInt(out, item.Size);
    out += ",\"size_human\":";
    json::appendString(out, item.SizeHuman);
    out += ",\"mtime\":";
    json::appendString(out, item.Mtime);
    out += ",\"extension\":";
    json::appendString(out, item.Extension);
    out += '}';
  }
  out += ']';
  return {std::move(out)};
}
