#include <string>
#include <vector>

#include "api/file_item.h"
#include "api/handlers.h"
#include "api/session_error.h"
#include "base/unicode.h"
#include "frame/reply.h"
#include "remote/operations.h"
#include "remote/session_pool.h"

void handleList(http::ResponseWriter& w, const http::Request& r) {
  std::string dir = r.query("path");
  if (dir.empty()) dir = ".";
  const std::string filterExt = lowerCase(r.query("ext"));

  auto session = remote::openSession();
  if (!session) {
    writeSessionFailure(w, session.error());
    return;
  }
  remote::DirectoryListing listing = (*session)->readDirectory(dir);
  if (listing.Err) {
    writeError(w, 500, "Failed to read directory '" + dir + "': " + listing.Err->Text);
    return;
  }

  std::vector<FileItem> items;
  items.reserve(listing.Entries.size());
  for (const remote::Entry& entry : listing.Entries) {
    if (entry.Name == "." || entry.Name == "..") continue;
    std::string extension = extensionOf(entry.Name);
    if (!filterExt.empty() && !entry.IsDir && extension != filterExt) continue;
    items.push_back(makeFileItem(dir, entry, std::move(extension)));
  }
  sortListing(items);

  const auto total = static_cast<std::int64_t>(items.size());
  writeJSON(w, 200,
            json::Object{{"success", true}, {"path", dir}, {"total", total}, {"files", encodeFileItems(items)}});
}
