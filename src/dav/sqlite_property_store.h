#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dav/property_store.h"

namespace dav {

class SqliteConnection;

// The scope of a store: "user@host:port" of the SFTP account ("[host]" for an IPv6 address).
std::string propertyScope(std::string_view user, std::string_view host, std::int64_t port);

// Dead properties in one SQLite file beside the service (WAL journal, busy timeout, prepared
// statements with bound parameters only). The file and its folder are made when missing, readable
// by the service's user alone. One file may serve several instances, even of several SFTP servers:
// each store sees the rows of its scope alone. Connections are pooled: each call takes one (or
// opens one) and gives it back; the pool's lock is held only to hand a connection over, SQLite
// orders the writers (processes included).
class SqlitePropertyStore final : public PropertyStore {
 public:
  // Opens or creates the database at path and its table; fails with a sentence naming the path
  // when the file cannot be made, opened or read as this store's database. scope: the SFTP account
  // the service relays, as propertyScope makes it, so that the same server path on two servers
  // (or two accounts) keeps two sets of properties.
  static Result<std::unique_ptr<SqlitePropertyStore>> open(const std::string& path, const std::string& scope);

  ~SqlitePropertyStore() override;
  SqlitePropertyStore(const SqlitePropertyStore&) = delete;
  SqlitePropertyStore& operator=(const SqlitePropertyStore&) = delete;

 protected:
  Result<std::vector<DeadProperty>> readAll(const std::string& resource) override;
  Result<bool> hasWithin(const std::string& root) override;
  Result<std::vector<DeadProperty>> readNamed(const std::string& resource,
                                              std::span<const XmlName> names) override;
  Result<PatchOutcome> applyChanges(const std::string& resource, std::span<const PropertyChange> changes) override;
  Result<void> copyProperties(const std::string& from, const std::string& to, CopyDepth depth) override;
  Result<void> moveProperties(const std::string& from, const std::string& to) override;
  Result<void> removeProperties(const std::string& resource) override;

 private:
  SqlitePropertyStore(std::string path, std::string scope);

  // A connection for one call, given back when the lease ends.
  class Lease;
  Result<Lease> lease();
  void giveBack(std::unique_ptr<SqliteConnection> connection);

  std::string path_;
  std::string scope_;
  std::mutex mutex_;  // guards idle_
  std::vector<std::unique_ptr<SqliteConnection>> idle_;
};

}  // namespace dav
