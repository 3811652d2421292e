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

void handleList(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  std::string dir = queryParam(r, {kListQuery, "path"});
  const std::string filterExt = lowerCase(queryParam(r, {kListQuery, "ext"}));

  auto session = s.Sessions.acquire(who.Folder);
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
      real ? (*session)->readDirectory(*real, s.Limits.ListMaxEntries, s.Limits.ListMaxBytes)
           : remote::DirectoryListing{.Entries = {}, .Err = real.error(), .TooMany = false, .TooManyBytes = false};
  if (listing.TooMany) {
    writeError(w, 500, "Directory has more than " + std::to_string(s.Limits.ListMaxEntries) + " entries");
    return;
  }
  // The names as listed, the paths built from them and their text in the reply each stay within
  // the limit on bytes.
  const auto tooManyBytes = [&] {
    writeError(w, 500, "Directory holds more than " + std::to_string(s.Limits.ListMaxBytes) + " bytes of names");
  };
  if (listing.TooManyBytes) {
    tooManyBytes();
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
  std::size_t pathBytes = 0;
  for (remote::Entry& entry : listing.Entries) {
    if (entry.Name == "." || entry.Name == "..") continue;
    std::string extension = extensionOf(entry.Name);
    if (!filterExt.empty() && !entry.IsDir && extension != filterExt) continue;
    items.push_back(makeFileItem(paths, std::move(entry), std::move(extension)));
    pathBytes += items.back().Path.size();
    if (pathBytes > s.Limits.ListMaxBytes) {
      tooManyBytes();
      return;
    }
  }
  listing.Entries = {};
  sortListing(items);

  std::optional<json::Raw> files = encodeFileItems(items, s.Limits.ListMaxBytes);
  if (!files) {
    tooManyBytes();
    return;
  }
  json::Object reply{{"success", true}, {"path", dir}, {"total", static_cast<std::int64_t>(items.size())}};
  reply.emplace("files", std::move(*files));  // moved in: a list built in place would copy it
  writeJSON(w, 200, reply);
}
