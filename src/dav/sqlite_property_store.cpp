#include "dav/sqlite_property_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace dav {

namespace {

// Idle connections kept for later calls; more are opened while many calls run at once.
constexpr std::size_t kMaxIdleConnections = 8;
// How long a write waits for another connection's write to end.
constexpr int kBusyTimeoutMs = 10'000;
constexpr int kSchemaVersion = 1;

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The keys of a resource and everything under it are the resource's own and those in
// [root + "/", root + "0"): '0' follows '/' in byte order. Under "/" lies every key.
struct SubtreeBounds {
  std::string Low;
  std::string High;
};
SubtreeBounds subtreeBounds(const std::string& root) {
  const std::string base = root == "/" ? std::string() : root;
  return {base + "/", base + "0"};
}

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS dead_properties ("
    " server TEXT NOT NULL, resource BLOB NOT NULL, namespace TEXT NOT NULL, name TEXT NOT NULL,"
    " fragment TEXT NOT NULL, PRIMARY KEY (server, resource, namespace, name)) WITHOUT ROWID";

}  // namespace

// One statement, reset and cleared of its bindings when the use ends.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  Statement(sqlite3_stmt* s, std::string_view first) : s_(s) { bind(first); }
  ~Statement() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(std::string_view text) {
    sqlite3_bind_text(s_, ++index_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Keys are bound as blobs, compared byte by byte whatever bytes a name holds (not UTF-8 alone).
  Statement& bindKey(std::string_view key) {
    sqlite3_bind_blob(s_, ++index_, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }
  std::string text(int column) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s_, column));
    return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(s_, column))) : std::string();
  }
  std::int64_t integer(int column) { return sqlite3_column_int64(s_, column); }

 private:
  sqlite3_stmt* s_;
  int index_ = 0;
};

class SqliteConnection {
 public:
  static Result<std::unique_ptr<SqliteConnection>> open(const std::string& path, const std::string& scope,
                                                        bool setUp);

  // The statement with the store's scope bound as its first parameter.
  Statement use(sqlite3_stmt* s) { return Statement(s, scope_); }
  Error failure(std::string_view doing) const {
    return Error("the WebDAV property store " + path_ + " failed to " + std::string(doing) + ": " +
                 sqlite3_errmsg(db_.get()));
  }
  // Runs a statement that returns no rows.
  Result<void> run(sqlite3_stmt* s, std::string_view doing) {
    Statement st(s);
    if (st.step() != SQLITE_DONE) return fail(failure(doing));
    return {};
  }

  Database db_;
  std::string path_;
  std::string scope_;
  StatementHandle begin, commit, rollback, selectAll, selectOne, upsert, deleteOne, bytesOf, selectSubtree,
      deleteSubtree, insert, anySubtree;

 private:
  Result<void> prepare(StatementHandle& into, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      return fail(failure("prepare its statements"));
    }
    into.reset(s);
    return {};
  }
  Result<void> exec(const char* sql, std::string_view doing) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(failure(doing));
    return {};
  }
  Result<void> setUpSchema();
};

Result<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const std::string& path, const std::string& scope,
                                                                 bool setUp) {
  auto c = std::make_unique<SqliteConnection>();
  c->path_ = path;
  c->scope_ = scope;
  sqlite3* db = nullptr;
  // Each connection serves one call at a time, so SQLite's own per-connection mutex is not needed.
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  c->db_.reset(db);
  if (rc != SQLITE_OK) {
    return fail("the WebDAV property store " + path + " cannot be opened: " +
                (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (setUp) {
    if (auto done = c->setUpSchema(); !done) return fail(done.error());
  }
  struct {
    StatementHandle& Into;
    const char* Sql;
  } const statements[] = {
      {c->begin, "BEGIN IMMEDIATE"},
      {c->commit, "COMMIT"},
      {c->rollback, "ROLLBACK"},
      {c->selectAll, "SELECT namespace, name, fragment FROM dead_properties WHERE server = ?1 AND resource = ?2 "
                     "ORDER BY namespace, name"},
      {c->selectOne, "SELECT fragment FROM dead_properties "
                     "WHERE server = ?1 AND resource = ?2 AND namespace = ?3 AND name = ?4"},
      {c->upsert, "INSERT INTO dead_properties (server, resource, namespace, name, fragment) "
                  "VALUES (?1, ?2, ?3, ?4, ?5) "
                  "ON CONFLICT (server, resource, namespace, name) DO UPDATE SET fragment = excluded.fragment"},
      {c->deleteOne, "DELETE FROM dead_properties WHERE server = ?1 AND resource = ?2 AND namespace = ?3 AND name = ?4"},
      {c->bytesOf, "SELECT coalesce(sum(length(CAST(namespace AS BLOB)) + length(CAST(name AS BLOB)) + "
                   "length(CAST(fragment AS BLOB))), 0) FROM dead_properties WHERE server = ?1 AND resource = ?2"},
      {c->selectSubtree, "SELECT resource, namespace, name, fragment FROM dead_properties "
                         "WHERE server = ?1 AND (resource = ?2 OR (resource >= ?3 AND resource < ?4))"},
      {c->deleteSubtree, "DELETE FROM dead_properties "
                         "WHERE server = ?1 AND (resource = ?2 OR (resource >= ?3 AND resource < ?4))"},
      {c->insert, "INSERT INTO dead_properties (server, resource, namespace, name, fragment) "
                  "VALUES (?1, ?2, ?3, ?4, ?5)"},
      {c->anySubtree, "SELECT 1 FROM dead_properties "
                      "WHERE server = ?1 AND (resource = ?2 OR (resource >= ?3 AND resource < ?4)) LIMIT 1"},
  };
  for (const auto& s : statements) {
    if (auto done = c->prepare(s.Into, s.Sql); !done) return fail(done.error());
  }
  return c;
}

Result<void> SqliteConnection::setUpSchema() {
  // WAL lets readers go on while one call writes; NORMAL syncs at checkpoints, enough for WAL to
  // stay consistent through a crash.
  if (auto done = exec("PRAGMA journal_mode = WAL", "use its write-ahead log"); !done) return done;
  if (auto done = exec("PRAGMA synchronous = NORMAL", "set its sync mode"); !done) return done;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK) {
    return fail(failure("read its version"));
  }
  const StatementHandle versionQuery(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) return fail(failure("read its version"));
  const std::int64_t version = sqlite3_column_int64(raw, 0);
  if (version > kSchemaVersion) {
    return fail("the WebDAV property store " + path_ + " was made by a newer version of the service (schema " +
                std::to_string(version) + ")");
  }
  if (auto done = exec(kSchema, "create its table"); !done) return done;
  if (version == 0) {
    if (auto done = exec("PRAGMA user_version = 1", "record its version"); !done) return done;
  }
  return {};
}

namespace {

// A write transaction on one connection, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(SqliteConnection& c) : c_(c) {}
  ~Transaction() {
    if (open_) (void)c_.run(c_.rollback.get(), "roll back");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Result<void> begin() {
    auto done = c_.run(c_.begin.get(), "begin a change");
    open_ = done.has_value();
    return done;
  }
  Result<void> commit() {
    auto done = c_.run(c_.commit.get(), "commit a change");
    if (done) open_ = false;
    return done;
  }

 private:
  SqliteConnection& c_;
  bool open_ = false;
};

struct Row {
  std::string Resource;
  DeadProperty Property;
};

// The rows of root alone (Resource) or of root and everything under it.
Result<std::vector<Row>> rowsOf(SqliteConnection& c, const std::string& root, CopyDepth depth) {
  std::vector<Row> rows;
  int rc = 0;
  if (depth == CopyDepth::Resource) {
    Statement st = c.use(c.selectAll.get());
    st.bindKey(root);
    while ((rc = st.step()) == SQLITE_ROW) rows.push_back({root, {{st.text(0), st.text(1)}, st.text(2)}});
  } else {
    const SubtreeBounds bounds = subtreeBounds(root);
    Statement st = c.use(c.selectSubtree.get());
    st.bindKey(root).bindKey(bounds.Low).bindKey(bounds.High);
    while ((rc = st.step()) == SQLITE_ROW) rows.push_back({st.text(0), {{st.text(1), st.text(2)}, st.text(3)}});
  }
  if (rc != SQLITE_DONE) return fail(c.failure("read the properties of " + root));
  return rows;
}

Result<void> deleteSubtree(SqliteConnection& c, const std::string& root) {
  const SubtreeBounds bounds = subtreeBounds(root);
  Statement st = c.use(c.deleteSubtree.get());
  st.bindKey(root).bindKey(bounds.Low).bindKey(bounds.High);
  if (st.step() != SQLITE_DONE) return fail(c.failure("drop the properties under " + root));
  return {};
}

Result<void> insertRows(SqliteConnection& c, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    Statement st = c.use(c.insert.get());
    st.bindKey(row.Resource).bind(row.Property.Name.Namespace).bind(row.Property.Name.Name).bind(row.Property.Fragment);
    if (st.step() != SQLITE_DONE) return fail(c.failure("write the properties of " + row.Resource));
  }
  return {};
}

Result<std::int64_t> bytesOf(SqliteConnection& c, const std::string& resource) {
  Statement st = c.use(c.bytesOf.get());
  st.bindKey(resource);
  if (st.step() != SQLITE_ROW) return fail(c.failure("measure the properties of " + resource));
  return st.integer(0);
}

// Makes the folders of path that are missing, readable by the service's user alone.
Result<void> makeFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  if (auto done = makeFolders(folder.parent_path()); !done) return done;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("the folder " + folder.string() + " cannot be made: " + std::strerror(errno));
  }
  return {};
}

}  // namespace

class SqlitePropertyStore::Lease {
 public:
  Lease(SqlitePropertyStore& store, std::unique_ptr<SqliteConnection> c) : store_(&store), c_(std::move(c)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (c_) store_->giveBack(std::move(c_));
  }
  SqliteConnection& operator*() { return *c_; }

 private:
  SqlitePropertyStore* store_;
  std::unique_ptr<SqliteConnection> c_;
};

std::string propertyScope(std::string_view user, std::string_view host, std::int64_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return std::string(user) + "@" + (v6 ? "[" : "") + std::string(host) + (v6 ? "]" : "") + ":" + std::to_string(port);
}

SqlitePropertyStore::SqlitePropertyStore(std::string path, std::string scope)
    : path_(std::move(path)), scope_(std::move(scope)) {}
SqlitePropertyStore::~SqlitePropertyStore() = default;

Result<std::unique_ptr<SqlitePropertyStore>> SqlitePropertyStore::open(const std::string& path,
                                                                      const std::string& scope) {
  if (path.empty()) return fail("the WebDAV property store has no file name");
  const std::filesystem::path file(path);
  if (auto made = makeFolders(file.parent_path()); !made) {
    return fail(made.error().wrap("the WebDAV property store " + path + " cannot be opened"));
  }
  // Made here rather than by SQLite, so that it is the service user's alone (its journal files
  // take the same mode); an existing file keeps its own.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("the WebDAV property store " + path + " cannot be opened: " + std::strerror(errno));
  ::close(fd);
  auto first = SqliteConnection::open(path, scope, true);
  if (!first) return fail(first.error());
  std::unique_ptr<SqlitePropertyStore> store(new SqlitePropertyStore(path, scope));
  store->idle_.push_back(std::move(*first));
  return store;
}

Result<SqlitePropertyStore::Lease> SqlitePropertyStore::lease() {
  {
    const std::scoped_lock lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<SqliteConnection> c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(c));
    }
  }
  auto c = SqliteConnection::open(path_, scope_, false);
  if (!c) return fail(c.error());
  return Lease(*this, std::move(*c));
}

void SqlitePropertyStore::giveBack(std::unique_ptr<SqliteConnection> connection) {
  {
    const std::scoped_lock lock(mutex_);
    if (idle_.size() < kMaxIdleConnections) {
      idle_.push_back(std::move(connection));
      return;
    }
  }
  connection.reset();
}

Result<std::vector<DeadProperty>> SqlitePropertyStore::readAll(const std::string& resource) {
  auto lease = this->lease();
  if (!lease) return fail(lease.error());
  SqliteConnection& c = **lease;
  Statement st = c.use(c.selectAll.get());
  st.bindKey(resource);
  std::vector<DeadProperty> found;
  int rc = 0;
  while ((rc = st.step()) == SQLITE_ROW) found.push_back({{st.text(0), st.text(1)}, st.text(2)});
  if (rc != SQLITE_DONE) return fail(c.failure("read the properties of " + resource));
  return found;
}

Result<bool> SqlitePropertyStore::hasWithin(const std::string& root) {
  auto lease = this->lease();
  if (!lease) return fail(lease.error());
  SqliteConnection& c = **lease;
  const SubtreeBounds bounds = subtreeBounds(root);
  Statement st = c.use(c.anySubtree.get());
  st.bindKey(root).bindKey(bounds.Low).bindKey(bounds.High);
  const int rc = st.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(c.failure("look for properties under " + root));
  return rc == SQLITE_ROW;
}

Result<std::vector<DeadProperty>> SqlitePropertyStore::readNamed(const std::string& resource,
                                                                 std::span<const XmlName> names) {
  auto lease = this->lease();
  if (!lease) return fail(lease.error());
  SqliteConnection& c = **lease;
  std::vector<DeadProperty> found;
  for (const XmlName& name : names) {
    Statement st = c.use(c.selectOne.get());
    st.bindKey(resource).bind(name.Namespace).bind(name.Name);
    const int rc = st.step();
    if (rc == SQLITE_ROW) {
      found.push_back({name, st.text(0)});
    } else if (rc != SQLITE_DONE) {
      return fail(c.failure("read the properties of " + resource));
    }
  }
  return found;
}

Result<PatchOutcome> SqlitePropertyStore::applyChanges(const std::string& resource,
                                                       std::span<const PropertyChange> changes) {
  auto lease = this->lease();
  if (!lease) return fail(lease.error());
  SqliteConnection& c = **lease;
  Transaction t(c);
  if (auto begun = t.begin(); !begun) return fail(begun.error());
  const auto before = bytesOf(c, resource);
  if (!before) return fail(before.error());
  for (const PropertyChange& change : changes) {
    const bool set = change.What == PropertyChange::Action::Set;
    Statement st = c.use(set ? c.upsert.get() : c.deleteOne.get());
    st.bindKey(resource).bind(change.Name.Namespace).bind(change.Name.Name);
    if (set) st.bind(change.Fragment);
    if (st.step() != SQLITE_DONE) return fail(c.failure("change the properties of " + resource));
  }
  const auto after = bytesOf(c, resource);
  if (!after) return fail(after.error());
  if (*after > static_cast<std::int64_t>(kMaxBytesPerResource) && *after > *before) return PatchOutcome::TooLarge;
  if (auto committed = t.commit(); !committed) return fail(committed.error());
  return PatchOutcome::Applied;
}

Result<void> SqlitePropertyStore::copyProperties(const std::string& from, const std::string& to, CopyDepth depth) {
  auto lease = this->lease();
  if (!lease) return fail(lease.error());
  SqliteConnection& c = **lease;
  Transaction t(c);
  if (auto begun = t.begin(); !begun) return fail(begun.error());
  auto rows = rowsOf(c, from, depth);
  if (!rows) return fail(rows.error());
  for (Row& row : *rows) row.Resource = rebase(row.Resource, from, to);
  if (auto done = deleteSubtree(c, to); !done) return done;
  if (auto done = insertRows(c, *rows); !done) return done;
  return t.commit();
}

Result<void> SqlitePropertyStore::moveProperties(const std::string& from, const std::string& to) {
  auto lease = this->lease();
  if (!lease) return fail(lease.error());
  SqliteConnection& c = **lease;
  Transaction t(c);
  if (auto begun = t.begin(); !begun) return fail(begun.error());
  auto rows = rowsOf(c, from, CopyDepth::Subtree);
  if (!rows) return fail(rows.error());
  for (Row& row : *rows) row.Resource = rebase(row.Resource, from, to);
  if (auto done = deleteSubtree(c, from); !done) return done;
  if (auto done = deleteSubtree(c, to); !done) return done;
  if (auto done = insertRows(c, *rows); !done) return done;
  return t.commit();
}

Result<void> SqlitePropertyStore::removeProperties(const std::string& resource) {
  auto lease = this->lease();
  if (!lease) return fail(lease.error());
  SqliteConnection& c = **lease;
  return deleteSubtree(c, resource);
}

}  // namespace dav
