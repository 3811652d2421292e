#include "remote/session.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "remote/file_reader.h"
#include "remote/folder_reader.h"
#include "remote/remote_file.h"
#include "remote/path.h"
#include "remote/shared_folder.h"
#include "sftp/same_file.h"

namespace remote {

// The SFTP client's byte stream over an SSH channel.
namespace {

// How long closing a session waits for the server to end the channel after ours: a normal
// server answers within a round trip, and one that never does must not hold a request's thread
// (or the end of the process) for ever.
constexpr std::chrono::seconds kCloseWait{3};

class ChannelTransport final : public SessionTransport {
 public:
  explicit ChannelTransport(ssh::Channel channel) : channel_(std::move(channel)) {}

  Result<std::size_t> read(std::span<std::byte> buf) override { return channel_.read(buf); }
  Result<void> write(std::span<const std::byte> data) override { return channel_.write(data); }
  void sendEof() override { channel_.sendEof(); }
  ssh::IdleState idleState() override { return channel_.idleState(); }
  void closing() override { channel_.closeWithin(kCloseWait); }
  void close() override { channel_.close(); }

  ssh::Channel& channel() { return channel_; }

 private:
  ssh::Channel channel_;
};

bool connectionGone(const std::optional<Error>& err) { return err && err->Kind == ErrorKind::ConnectionLost; }

// REALPATH of each path, all sent in one write: one round trip for every answer, in the order of
// paths. Every answer is waited for, so that none is left outstanding.
std::vector<Result<std::string>> realPathsAtOnce(sftp::BatchRequester& client, std::span<const std::string> paths) {
  std::vector<std::uint32_t> ids;
  std::vector<std::byte> packets;
  for (const std::string& path : paths) {
    ids.push_back(client.nextId());
    const std::vector<std::byte> packet = sftp::encodeIdString(sftp::SSH_FXP_REALPATH, ids.back(), path);
    packets.insert(packets.end(), packet.begin(), packet.end());
  }
  std::vector<Result<std::string>> answers;
  answers.reserve(ids.size());
  if (auto sent = client.send(ids, packets); !sent) {
    for (std::size_t i = 0; i < ids.size(); ++i) answers.push_back(fail(sent.error()));
    return answers;
  }
  for (const std::uint32_t id : ids) answers.push_back(sftp::nameReply(client.await(id)));
  return answers;
}

// LSTAT or STAT of each path (type, path), all sent in one write, answers in the same order;
// every answer is waited for, so that none is left outstanding.
std::vector<Result<sftp::Attributes>> attrsAtOnce(sftp::BatchRequester& client,
                                                  std::span<const std::pair<std::uint8_t, std::string>> asked) {
  std::vector<std::uint32_t> ids;
  std::vector<std::byte> packets;
  for (const auto& [type, path] : asked) {
    ids.push_back(client.nextId());
    const std::vector<std::byte> packet = sftp::encodeIdString(type, ids.back(), path);
    packets.insert(packets.end(), packet.begin(), packet.end());
  }
  std::vector<Result<sftp::Attributes>> answers;
  answers.reserve(ids.size());
  if (auto sent = client.send(ids, packets); !sent) {
    for (std::size_t i = 0; i < ids.size(); ++i) answers.push_back(fail(sent.error()));
    return answers;
  }
  for (const std::uint32_t id : ids) answers.push_back(sftp::attrsReply(client.await(id)));
  return answers;
}

// The last '/'-separated element of a path as the client gave it: empty after a trailing '/'.
std::string_view lastGiven(std::string_view requested) {
  const std::size_t slash = requested.rfind('/');
  return slash == std::string_view::npos ? requested : requested.substr(slash + 1);
}

// Why name cannot be written as one element of a folder; none when it can.
std::optional<Error> notPlain(std::string_view name, bool confined) {
  const bool plain =
      !name.empty() && name != "." && name != ".." && (!confined || name.find('\\') == std::string_view::npos);
  if (plain) return std::nullopt;
  return Error("Access denied: a write needs a plain name (not empty, \".\" or \"..\"" +
                   std::string(confined ? " or '\\'" : "") + ") as the path's last element",
               ErrorKind::Denied);
}

template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  return r ? std::nullopt : std::optional<Error>(r.error());
}
std::optional<Error> errorOf(const DirectoryListing& listing) { return listing.Err; }

}  // namespace

ssh::DialSettings withOverrides(const ssh::DialSettings& configured, const std::string& overrideHost,
                                std::int64_t overridePort, const std::string& overrideUser,
                                const std::string& overridePass) {
  ssh::DialSettings settings = configured;
  if (!overrideHost.empty()) settings.Server.Host = overrideHost;
  if (overridePort > 0) settings.Server.Port = overridePort;
  settings.UseExtraKeys = configured.UseExtraKeys && settings.Server == configured.Server;
  if (!overrideUser.empty()) settings.Login.User = overrideUser;
  if (!overridePass.empty()) {
    settings.Login.Password = overridePass;
    settings.Login.Key = nullptr;
    settings.Login.KeyError.clear();
  }
  return settings;
}

SftpSession::SftpSession(std::unique_ptr<ssh::Connection> connection, std::unique_ptr<SessionTransport> transport,
                         std::unique_ptr<sftp::Client> client)
    : connection_(std::move(connection)), transport_(std::move(transport)), client_(std::move(client)) {}

Result<std::unique_ptr<SftpSession>> SftpSession::start(std::unique_ptr<SessionTransport> transport,
                                                        std::unique_ptr<ssh::Connection> connection) {
  auto client = sftp::Client::start(*transport);
  if (!client) {
    transport.reset();  // frees the channel before its connection
    if (connection) connection->close();
    return fail(client.error());
  }
  return std::unique_ptr<SftpSession>(new SftpSession(std::move(connection), std::move(transport), std::move(*client)));
}

SftpSession::~SftpSession() { close(); }

void SftpSession::close() {
  if (transport_) transport_->closing();
  if (client_) {
    client_->close();
    client_.reset();
  }
  if (transport_) {
    transport_->close();
    transport_.reset();
  }
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
}

bool SftpSession::replaceWith(SftpSession&& other) {
  if (holds_ > 0) return false;
  close();
  connection_ = std::move(other.connection_);
  transport_ = std::move(other.transport_);
  client_ = std::move(other.client_);
  spoiled_ = other.spoiled_;
  return true;
}

SftpSession::Hold::Hold(SftpSession& session) : session_(&session) { ++session_->holds_; }

void SftpSession::Hold::end(bool finished) {
  if (session_ == nullptr) return;
  if (!finished) session_->spoiled_ = true;
  --session_->holds_;
  session_ = nullptr;
}

SftpSession::Hold SftpSession::hold() { return Hold(*this); }

void SftpSession::note(const std::optional<Error>& err) {
  if (err && err->Kind != ErrorKind::Status && err->Kind != ErrorKind::Eof && err->Kind != ErrorKind::Denied &&
      err->Kind != ErrorKind::Changed) {
    spoiled_ = true;
  }
}

bool SftpSession::reusable() const { return client_ && client_->idle() && holds_ == 0 && !spoiled_; }

bool SftpSession::alive() {
  if (!reusable()) return false;
  switch (transport_->idleState()) {
    case ssh::IdleState::Quiet: return true;
    case ssh::IdleState::Ended: return false;
    case ssh::IdleState::DataWaiting:
      // The answer to a CLOSE not waited for has come: it is taken in now, since until the
      // channel is read the server's keep-alives wait behind it unanswered. Data nobody asked
      // for means the session is out of step.
      return client_->unansweredCount() > 0 && client_->settle() &&
             transport_->idleState() == ssh::IdleState::Quiet;
  }
  return false;
}

template <class Op>
auto SftpSession::withRetry(Op op) {
  auto result = op();
  if (Redial redial = std::exchange(redial_, nullptr); redial && holds_ == 0 && connectionGone(errorOf(result))) {
    if (auto fresh = redial(); fresh && replaceWith(std::move(**fresh))) result = op();
  }
  note(errorOf(result));
  return result;
}

void SftpSession::confineTo(std::string folder, std::string within) {
  folder_ = shared::folderSetting(folder);
  within_ = folder_.empty() ? std::string() : shared::folderSetting(within);
  folderReal_ = folder_.empty() ? std::string() : known(folder_);
  withinReal_ = within_.empty() ? std::string() : known(within_);
}

std::string SftpSession::known(const std::string& folder) {
  const auto it = std::find_if(knownFolders_.begin(), knownFolders_.end(),
                               [&](const auto& entry) { return entry.first == folder; });
  if (it == knownFolders_.end()) return {};
  std::rotate(it, it + 1, knownFolders_.end());
  return knownFolders_.back().second;
}

void SftpSession::remember(const std::string& folder, const std::string& real) {
  if (!known(folder).empty()) {
    knownFolders_.back().second = real;
    return;
  }
  if (knownFolders_.size() >= kKnownFolders) knownFolders_.erase(knownFolders_.begin());
  knownFolders_.emplace_back(folder, real);
}

Result<std::string> SftpSession::resolve(std::string_view requested) {
  if (folder_.empty()) return std::string(requested);
  const std::string target = shared::serverPath(folder_, shared::clientPath(requested));
  const auto outside = [&] { return !within_.empty() && !shared::inside(folderReal_, withinReal_); };
  const auto folderOutside = [] {
    return fail("Access denied: the folder is outside the shared folder", ErrorKind::Denied);
  };
  return withRetry([&]() -> Result<std::string> {
    const bool askWithin = !within_.empty() && withinReal_.empty();
    const bool askFolder = folderReal_.empty();
    if (!askWithin && !askFolder && outside()) return folderOutside();
    // The folders not known yet are resolved in the same write as the path.
    std::vector<std::string> asked;
    if (askWithin) asked.push_back(within_);
    if (askFolder) asked.push_back(folder_);
    asked.push_back(target);
    std::vector<Result<std::string>> answers = realPathsAtOnce(*client_, asked);
    std::size_t at = 0;
    if (askWithin) {
      Result<std::string>& within = answers[at++];
      if (!within) return fail(within.error().wrap("the shared folder " + within_ + " cannot be used"));
      withinReal_ = shared::folderSetting(*within);
      remember(within_, withinReal_);
    }
    if (askFolder) {
      Result<std::string>& folder = answers[at++];
      if (!folder) return fail(folder.error().wrap("the shared folder " + folder_ + " cannot be used"));
      folderReal_ = shared::folderSetting(*folder);
      remember(folder_, folderReal_);
    }
    if (outside()) return folderOutside();
    Result<std::string>& real = answers[at];
    if (real && !shared::inside(*real, folderReal_)) {
      return fail("Access denied: the path is outside the shared folder", ErrorKind::Denied);
    }
    return std::move(real);
  });
}

std::string WriteTarget::path() const {
  if (Folder.empty()) return Name;
  if (Folder.back() == '/') return Folder + Name;
  return Folder + '/' + Name;
}

Result<WriteTarget> SftpSession::resolveForWrite(std::string_view requested) {
  WriteTarget target;
  if (confined() && shared::clientPath(requested) == "/") {
    return fail("Access denied: the top of the shared folder cannot be written, only names inside it",
                ErrorKind::Denied);
  }
  if (requested.find('\0') != std::string_view::npos) {
    return fail("Access denied: a path with a NUL in it cannot be written", ErrorKind::Denied);
  }
  target.Name = std::string(lastGiven(requested));
  if (auto err = notPlain(target.Name, confined())) return fail(std::move(*err));

  std::string shownFolder;
  if (confined()) {
    target.Shown = shared::clientPath(requested);
    shownFolder = target.Shown.substr(0, target.Shown.size() - target.Name.size());
    if (shownFolder.size() > 1) shownFolder.pop_back();
    auto real = resolve(shownFolder);
    if (!real) return fail(real.error());
    target.Folder = std::move(*real);
  } else {
    target.Shown = std::string(requested);
    std::string_view folder = requested.substr(0, requested.size() - target.Name.size());
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    target.Folder = std::string(folder);
    shownFolder = target.Folder.empty() ? std::string(".") : target.Folder;
  }

  return withRetry([&]() -> Result<WriteTarget> {
    // Confined, the folder's path is canonical, so its LSTAT must show the folder itself.
    const std::pair<std::uint8_t, std::string> asked[] = {
        {confined() ? sftp::SSH_FXP_LSTAT : sftp::SSH_FXP_STAT, target.Folder.empty() ? "." : target.Folder},
        {sftp::SSH_FXP_LSTAT, target.path()}};
    std::vector<Result<sftp::Attributes>> answers = attrsAtOnce(*client_, asked);
    if (!answers[0]) return fail(answers[0].error());
    const sftp::Attributes& folder = *answers[0];
    if (confined() && sftp::isLink(folder)) return fail(sftp::changedError(true, "a symbolic link is there now"));
    if ((folder.Flags & sftp::SSH_FILEXFER_ATTR_PERMISSIONS) != 0 && (folder.Permissions & 0170000) != 040000) {
      Error notFolder(quoted(shownFolder) + " is not a folder", ErrorKind::Status);
      notFolder.Code = sftp::SSH_FX_NO_SUCH_FILE;
      return fail(std::move(notFolder));
    }
    if (answers[1]) {
      target.Existing = entryOf(target.Name, *answers[1]);
    } else if (answers[1].error().Kind != ErrorKind::Status || answers[1].error().Code != sftp::SSH_FX_NO_SUCH_FILE) {
      return fail(answers[1].error());
    }
    return target;
  });
}

Result<std::string> SftpSession::workingDirectory() {
  return withRetry([&] { return remote::workingDirectory(*client_); });
}

DirectoryListing SftpSession::readDirectory(std::string_view path, std::size_t maxEntries,
                                            std::size_t maxNameBytes) {
  return withRetry([&] { return remote::readDirectory(*client_, path, maxEntries, maxNameBytes, confined()); });
}

DirectoryListing SftpSession::readDirectoryPages(std::string_view path, std::size_t maxEntries,
                                                 std::size_t maxNameBytes, const EntryPages& sink) {
  return withRetry(
      [&] { return remote::readDirectoryPages(*client_, path, maxEntries, maxNameBytes, confined(), sink); });
}

Result<Entry> SftpSession::stat(std::string_view path) {
  return withRetry([&] { return remote::statPath(*client_, path); });
}

Result<SftpSession::Looked> SftpSession::lookUp(std::string_view path) {
  if (!confined()) {
    auto entry = stat(path);
    if (!entry) return fail(entry.error());
    return Looked{.Stat = std::move(*entry), .AtPath = std::nullopt};
  }
  return withRetry([&]() -> Result<Looked> {
    auto attrs = client_->lstat(path);
    if (!attrs) return fail(attrs.error());
    if (sftp::isLink(*attrs)) return fail(sftp::changedError(false, "a symbolic link is there now"));
    return Looked{.Stat = entryOf(remotepath::lastElement(path), *attrs), .AtPath = std::move(*attrs)};
  });
}

Result<RemoteFile> SftpSession::open(std::string_view path, std::optional<sftp::Attributes> atPath) {
  auto file = withRetry([&] { return remote::openForReading(*client_, path, atPath.has_value()); });
  if (!file) return fail(file.error());
  return RemoteFile(hold(), std::move(*file), std::move(atPath));
}

std::vector<Result<std::string>> SftpSession::readLinks(std::span<const std::string> paths) {
  auto targets = client_->readLinks(paths);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    Result<std::string>& target = targets[i];
    if (!target) {
      note(target.error());
      continue;
    }
    if (folder_.empty()) continue;
    if (auto shown = shared::linkTarget(folderReal_, paths[i], *target)) {
      *target = std::move(*shown);
    } else {
      target = fail("the link leads outside the shared folder", ErrorKind::Denied);
    }
  }
  return targets;
}

FileReader SftpSession::readFiles(std::size_t count, std::function<sftp::SequenceFile(std::size_t)> fileAt) {
  return FileReader(hold(), count, std::move(fileAt), confined());
}

FolderReader SftpSession::readFolders(std::size_t maxEntries, std::size_t maxNameBytes) {
  return FolderReader(hold(), maxEntries, maxNameBytes, confined());
}

namespace {

Result<std::unique_ptr<SftpSession>> openSession(const ssh::DialSettings& settings, const std::string& address) {
  const ssh::SetupDeadline deadline(settings.TimeoutSec);
  auto connection = ssh::Connection::dial(settings, deadline);
  if (!connection) return fail(connection.error().wrap("SSH dial error to " + address));

  auto channel = connection->openSubsystem("sftp", deadline);
  if (!channel) {
    connection->close();
    return fail(channel.error().wrap("SFTP client init error"));
  }
  auto transport = std::make_unique<ChannelTransport>(std::move(*channel));
  ssh::Channel& started = transport->channel();
  auto session = SftpSession::start(std::move(transport), std::make_unique<ssh::Connection>(std::move(*connection)));
  if (!session) return fail(session.error().wrap("SFTP client init error"));
  started.endSetup();
  return session;
}

}  // namespace

Result<std::unique_ptr<SftpSession>> dialSession(const ssh::DialSettings& settings,
                                                 [[maybe_unused]] std::optional<FifoSemaphore::Permit> permit) {
  // The permit is held until the session is ready or has failed: sshd counts a connection as
  // starting until a moment after it sent the login's success, so giving the permit back at that
  // point would let a burst exceed its MaxStartups. Once the channel is open, sshd has stopped
  // counting this one.
  const std::string address = settings.Server.text();
  auto session = openSession(settings, address);
  // Logged where it happens, on the thread of the request that dialled: the reply's text may be
  // all the client keeps, and the log line carries the request's id.
  if (!session) {
    logRecord({.Level = LogLevel::Error,
               .Message = "SFTP session failed: " + session.error().Text,
               .Fields = {{"server", address}, {"error", session.error().Text}}});
  }
  return session;
}

}  // namespace remote
