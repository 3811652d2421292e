#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sftp/client.h"

namespace sftp {

// Lists many folders, several at once: up to Concurrent folders have their OPENDIR or READDIRs in
// flight (two READDIRs for a folder's first page, four after it), so a tree of many small folders
// costs about two round trips per Concurrent folders instead of two per folder. Each folder's
// listing is handed out once it is complete, in the order they complete; the caller may add
// folders while others are listed. Every handle is closed once its folder is done, without
// waiting for the answer.
//
// Checked (for canonical paths, as a confined session's are): each folder is resolved right
// before it is opened, and its handle checked before any of its names is taken (see
// sftp/same_file.h): its REALPATH must give the path itself; its LSTATs sent right before and
// right behind the OPENDIR (kLstatsAfterOpenDir) must show the same folder; the handle's FSTAT
// (sent with the first READDIRs) and the "." entry must agree with them where the server gives
// them. Else the folder's listing has no names and an ErrorKind::Changed error. The REALPATHs
// cost one more round trip per Concurrent folders.
class FolderLister {
 public:
  struct Listed {
    std::size_t Tag = 0;  // as given to add
    std::vector<NameEntry> Names;  // in the order the server sent them, "." and ".." left out
    // Why the listing ended early: the names before it are kept, but none when a reply was
    // malformed. "EOF" is the normal end and not reported.
    std::optional<Error> Err;
    // The names of all folders listed so far passed the limit on their number (TooMany) or on their
    // bytes (TooManyBytes): this folder's listing stopped there.
    bool TooMany = false;
    bool TooManyBytes = false;
  };

  // maxNames and maxNameBytes bound the names of all folders together, in number and in bytes, so
  // that a server whose listings never end, or whose names are long, cannot fill the memory. Does
  // not take ownership of the client, which must outlive the lister.
  FolderLister(BatchRequester& client, std::size_t maxNames, std::size_t concurrent = 16,
               std::size_t maxNameBytes = SIZE_MAX, bool checked = false);
  FolderLister(const FolderLister&) = delete;
  FolderLister& operator=(const FolderLister&) = delete;
  // Closes the handles still open and drops the replies still to come, without waiting.
  ~FolderLister();

  // Queues a folder (a server path); its listing will carry tag.
  void add(std::string path, std::size_t tag);
  // Waits for the next folder whose listing is complete; none when every folder added so far has
  // been handed out.
  std::optional<Listed> next();
  // Every folder added was handed out and nothing of the lister is outstanding but unanswered
  // CLOSEs and dropped replies.
  [[nodiscard]] bool finished() const;

 private:
  struct Folder {
    std::string Path;
    std::size_t Tag = 0;
    std::optional<std::uint32_t> ResolveId;  // checked: the REALPATH, while its answer is awaited
    std::optional<std::uint32_t> OpenId;     // the OPENDIR, while its answer is awaited
    std::uint32_t StatId = 0;                // checked: the LSTAT sent before the OPENDIR
    std::vector<std::uint32_t> AfterIds;     // checked: the LSTATs sent right behind it
    std::optional<Attributes> AtPath;        // checked: its answer, until the FSTAT's
    std::optional<Attributes> Dot;           // checked: what the "." entry must agree with
    std::optional<std::uint32_t> CheckId;    // checked: the handle's FSTAT, while awaited
    std::optional<std::string> Handle;
    std::deque<std::uint32_t> Reads;  // READDIRs in flight, in the order sent
    Listed Result;
    bool Done = false;
  };

  // Sends OPENDIRs for queued folders while fewer than concurrent are active.
  void start();
  // READDIRs for the folder up to its window.
  void askForPages(Folder& folder);
  // Adds a request to the next write.
  void queue(const std::vector<std::byte>& packet, std::uint32_t id);
  // The folder's request whose answer comes next.
  [[nodiscard]] static std::uint32_t awaitedId(const Folder& folder);
  // Takes one answer for the folder: its OPENDIR's, or its oldest READDIR's.
  void take(Folder& folder);
  // Takes the folder's names back out of the counts and drops them.
  void dropNames(Folder& folder);
  // Ends the folder: what it still asked for is dropped, its handle closed.
  void end(Folder& folder, std::optional<Error> err);
  // Writes packets_ for ids_, recording them as outstanding; false when the stream is broken.
  bool flush();

  BatchRequester& client_;
  const std::size_t maxNames_;
  const std::size_t concurrent_;
  const std::size_t maxNameBytes_;
  const bool checked_;
  std::size_t names_ = 0;            // names taken so far, of every folder
  std::size_t nameBytes_ = 0;        // their bytes
  std::deque<Folder> queued_;        // added, not started
  std::deque<Folder> active_;        // started, in the order started
  bool leftOpen_ = false;            // an OPENDIR was given up before its answer
  std::vector<std::byte> packets_;
  std::vector<std::uint32_t> ids_;
};

}  // namespace sftp
