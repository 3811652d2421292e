#pragma once

#include <optional>
#include <string>
#include <string_view>

// Paths of a session confined to one folder of the server: the client names paths from "/",
// which is that folder, and never sees or reaches anything above it. Pure text rules; whether a
// path really lies inside the folder (symbolic links included) is the server's REALPATH's to say.
namespace remote::shared {

// The path as the client sees it: rooted at "/", elements separated by one '/', "." elements
// dropped and ".." taking one element back but never above "/". Empty text is "/".
std::string clientPath(std::string_view requested);

// The server's path of a client path under folder, the folder's setting as given (absolute, or
// relative to the login folder): "/" is the folder itself.
std::string serverPath(std::string_view folder, std::string_view client);

// The folder's setting without trailing '/' (but "/" itself); empty stays empty.
std::string folderSetting(std::string_view setting);

// What one request is confined to: Folder, a setting as given (empty: nothing, the request is
// unconfined), whose real path must lie inside Within's (empty: anywhere).
struct Confinement {
  std::string Folder;
  std::string Within;
};

// The confinement of a request made with a key's folder (empty: the key has none of its own)
// under the shared folder (empty: none). Under a shared folder the key folder is below it, a
// leading '/' naming its top as clients name paths, and must resolve inside it (".." or a link
// could lead out), so that a key never reaches more than the shared folder does; without one the
// key folder is the folder (absolute, or relative to the login folder). No key folder: the shared
// folder alone.
Confinement confinement(std::string_view sharedFolder, std::string_view keyFolder);

// real, a path the server resolved, is the folder or lies under it; both are the server's
// canonical absolute paths.
bool inside(std::string_view real, std::string_view folder);

// What a symbolic link at linkPath (the server's path of the link, inside folder) may show the
// client of its target: a relative target as it is, an absolute one inside folder rewritten
// relative to the link's own folder (so it holds no server path); none when the target leads
// outside folder or is empty. Judged by the text alone: links on the way are not followed.
std::optional<std::string> linkTarget(std::string_view folder, std::string_view linkPath, std::string_view target);

}  // namespace remote::shared
