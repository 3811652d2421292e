#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The process's figures for Prometheus: requests by route and status (and by key, when asked), their durations and body
// bytes, writes by operation and result and the bytes uploaded, HTTP connections, SSH dials and their durations, the session pool and the waits for a
// start-up turn, and the build. Recording is cheap and thread-safe; gauges that other parts keep
// (connections, sessions) are read in at each scrape.
class Metrics {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // What the HTTP server and the session pool hold at the moment of a scrape.
  struct Snapshot {
    std::int64_t OpenConnections = 0;
    std::uint64_t RefusedConnections = 0;  // since the start
    std::uint64_t EvictedConnections = 0;  // since the start
    std::int64_t IdleSessions = 0;
    std::int64_t SessionsInUse = 0;
  };

  // routeLabels: the label of every route, "other" among them; request() names one by its index.
  // byKey: the request counter also carries the label key, the principal's name ("none" without one).
  explicit Metrics(std::vector<std::string> routeLabels, bool byKey = false);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One request served on the route of label index route, as the key named principal ("": none).
  void request(std::size_t route, int status, std::string_view principal, std::uint64_t bodyBytes, Duration took);
  // One dial of the SFTP server, from the TCP connect to the SFTP start.
  void dial(bool ok, Duration took);
  // A dial that had to queue for a start-up turn.
  void startupWait();
  // One write (operation "put", "mkdir", ...) that ended well or not, and the bytes it uploaded.
  void write(std::string_view operation, bool ok, std::uint64_t uploadedBytes);

  // The text exposition format, with the snapshot's figures.
  std::string exposition(const Snapshot& now);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
