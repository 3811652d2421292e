#include <string>
#include <vector>

#include "api/file_item.h"
#include "api/handlers.h"
#include "api/remote_file.h"
#include "api/session_error.h"
#include "base/unicode.h"
#include "frame/reply.h"
#include "remote/operations.h"
#include "remote/shared_folder.h"

void handleList(const Services& s, http::ResponseWriter& w, const http::Request& r) {
  std::string dir = r.query("path");
  const std::string filterExt = lowerCase(r.query("ext"));

  auto session = s.Sessions.acquire();
  if (!session) {
    writeSessionFailure(w, session.error());
    return;
  }
  // Confined to a shared folder, the client names and is shown paths from its "/"; otherwise the
  // path goes to the server as given, the login folder by default.
  if ((*session)->confined()) {
    dir = remote::shared::clientPath(dir);
  } else if (dir.empty()) {
    dir = ".";
  }
  auto real = (*session)->resolve(dir);
  if (!real && writeDenied(w, real.error())) return;
  remote::DirectoryListing listing =
      real ? (*session)->readDirectory(*real, s.Limits.ListMaxEntries)
           : remote::DirectoryListing{.Entries = {}, .Err = real.error(), .TooMany = false};
  if (listing.TooMany) {
    writeError(w, 500, "Directory has more than " + std::to_string(s.Limits.ListMaxEntries) + " entries");
    return;
  }
  if (listing.Err && writeChanged(w, *listing.Err, dir)) return;
  if (listing.Err) {
    writeError(w, 500, "Failed to read directory '" + dir + "': " + listing.Err->Text);
    return;
  }

  const remotepath::Joiner paths(dir);
  std::vector<FileItem> items;
  items.reserve(listing.Entries.size());
  for (remote::Entry& entry : listing.Entries) {
    if (entry.Name == "." || entry.Name == "..") continue;
    std::string extension = extensionOf(entry.Name);
    if (!filterExt.empty() && !entry.IsDir && extension != filterExt) continue;
    items.push_back(makeFileItem(paths, std::move(entry), std::move(extension)));
  }
  sortListing(items);

  json::Object reply{{"success", true}, {"path", dir}, {"total", static_cast<std::int64_t>(items.size())}};
  reply.emplace("files", encodeFileItems(items));  // moved in: a list built in place would copy it
  writeJSON(w, 200, reply);
}
