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

namespace {

std::string listedPath(const remotepath::Joiner& dir, const std::string& name) {
  if (name.find('\\') == std::string::npos) return remotepath::toSlash(dir.join(name));
  std::string path = remotepath::toSlash(dir.join("."));
  if (path == ".") path = "./";  // "./" keeps a name such as "\\?\x" from reading as a device path
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

}  // namespace

FileItem makeFileItem(const remotepath::Joiner& dir, remote::Entry&& entry, std::string extension) {
  std::string path = listedPath(dir, entry.Name);  // before the name moves out
  return FileItem{
      .Name = std::move(entry.Name),
      .Path = std::move(path),
      .IsDir = entry.IsDir,
      .Size = entry.Size,
      .SizeHuman = formatBytes(entry.Size),
      .Mtime = localDateTime(entry.Mtime),
      .Extension = std::move(extension),
  };
}

void sortListing(std::vector<FileItem>& items) {
  // Sorted as pointers, then moved into place once: swapping the records themselves would move
  // their five strings at every step.
  std::vector<FileItem*> order(items.size());
  std::transform(items.begin(), items.end(), order.begin(), [](FileItem& item) { return &item; });
  // Ties (same kind, same second) fall back on the name so that the order is repeatable.
  std::sort(order.begin(), order.end(), [](const FileItem* a, const FileItem* b) {
    if (a->IsDir != b->IsDir) return a->IsDir;
    if (a->Mtime != b->Mtime) return a->Mtime > b->Mtime;
    return a->Name < b->Name;
  });
  std::vector<FileItem> sorted;
  sorted.reserve(items.size());
  for (FileItem* item : order) sorted.push_back(std::move(*item));
  items = std::move(sorted);
}

std::optional<json::Raw> encodeFileItems(const std::vector<FileItem>& items, std::size_t maxTextBytes) {
  if (items.empty()) return json::Raw{"null"};
  // The fixed text of a record is about 100 bytes; an eighth more for escapes.
  std::size_t room = 2;
  for (const FileItem& item : items) {
    room += 100 + item.Name.size() + item.Path.size() + item.SizeHuman.size() + item.Mtime.size() +
            item.Extension.size();
  }
  std::string out;
  out.reserve(room + room / 8);
  out += '[';
  std::size_t text = 0;  // bytes of the names and paths as written
  for (const FileItem& item : items) {
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    const std::size_t nameAt = out.size();
    json::appendString(out, item.Name);
    text += out.size() - nameAt;
    out += ",\"path\":";
    const std::size_t pathAt = out.size();
    json::appendString(out, item.Path);
    text += out.size() - pathAt;
    if (text > maxTextBytes) return std::nullopt;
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
  return json::Raw{std::move(out)};
}
