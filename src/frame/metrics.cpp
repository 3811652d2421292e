#include "frame/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/version.h"

namespace {

// Requests take from a millisecond (a status reply) to minutes (a large download).
const prometheus::Histogram::BucketBoundaries kRequestBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                                 0.25,  0.5,    1,     2.5,  5,     10,   30,
                                                                 60,    300};
// A dial is a few round trips on a LAN and seconds over a slow link.
const prometheus::Histogram::BucketBoundaries kDialBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                              0.5,   1,    2.5,   5,    10,  30};

double seconds(Metrics::Duration d) { return std::chrono::duration<double>(d).count(); }

// The key label of a request that ran as no named key.
constexpr std::string_view kNoKey = "none";

// Lets a map keyed by std::string be searched with a std::string_view, without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using CountersByName = std::unordered_map<std::string, prometheus::Counter*, NameHash, std::equal_to<>>;

}  // namespace

struct Metrics::State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>& requests = prometheus::BuildCounter()
                                                          .Name("vantorel_http_requests_total")
                                                          .Help("HTTP requests served, by route and status")
                                                          .Register(*registry);
  prometheus::Family<prometheus::Histogram>& durations =
      prometheus::BuildHistogram()
          .Name("vantorel_http_request_duration_seconds")
          .Help("Time from a request's header to the end of its reply, by route")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& bodyBytes = prometheus::BuildCounter()
                                                           .Name("vantorel_http_response_body_bytes_total")
                                                           .Help("Reply body bytes sent, by route")
                                                           .Register(*registry);
  prometheus::Gauge& openConnections = prometheus::BuildGauge()
                                           .Name("vantorel_http_connections_open")
                                           .Help("Client connections open")
                                           .Register(*registry)
                                           .Add({});
  prometheus::Counter& refusedConnections = prometheus::BuildCounter()
                                                .Name("vantorel_http_connections_refused_total")
                                                .Help("Client connections refused at a connection cap")
                                                .Register(*registry)
                                                .Add({});
  prometheus::Counter& evictedConnections =
      prometheus::BuildCounter()
          .Name("vantorel_http_connections_evicted_total")
          .Help("Client connections closed while waiting for a request or in its header, to make room")
          .Register(*registry)
          .Add({});
  prometheus::Family<prometheus::Counter>& dials = prometheus::BuildCounter()
                                                       .Name("vantorel_ssh_dials_total")
                                                       .Help("SSH sessions opened to the SFTP server, by result")
                                                       .Register(*registry);
  prometheus::Histogram& dialDuration = prometheus::BuildHistogram()
                                            .Name("vantorel_ssh_dial_duration_seconds")
                                            .Help("Time to open a session: connect, key exchange, login, SFTP start")
                                            .Register(*registry)
                                            .Add({}, kDialBuckets);
  prometheus::Family<prometheus::Gauge>& sessions = prometheus::BuildGauge()
                                                        .Name("vantorel_sftp_sessions")
                                                        .Help("Sessions to the SFTP server, by state")
                                                        .Register(*registry);
  prometheus::Counter& startupWaits = prometheus::BuildCounter()
                                          .Name("vantorel_sftp_startup_waits_total")
                                          .Help("Dials that queued for a start-up turn")
                                          .Register(*registry)
                                          .Add({});

  prometheus::Family<prometheus::Counter>& writes = prometheus::BuildCounter()
                                                        .Name("vantorel_writes_total")
                                                        .Help("Writes to the SFTP server, by operation and result")
                                                        .Register(*registry);
  prometheus::Counter& uploadedBytes = prometheus::BuildCounter()
                                           .Name("vantorel_upload_bytes_total")
                                           .Help("Bytes of uploads written to the SFTP server")
                                           .Register(*registry)
                                           .Add({});

  const std::vector<std::string> routes;
  const bool byKey;
  std::vector<prometheus::Histogram*> routeDurations;
  std::vector<prometheus::Counter*> routeBytes;
  prometheus::Counter* dialsOk = &dials.Add({{"result", "ok"}});
  prometheus::Counter* dialsFailed = &dials.Add({{"result", "failed"}});
  prometheus::Gauge* idle = &sessions.Add({{"state", "idle"}});
  prometheus::Gauge* inUse = &sessions.Add({{"state", "in_use"}});

  std::mutex scrape;           // one scrape at a time
  double refusedSeen = 0;      // refused connections already counted
  double evictedSeen = 0;      // evicted connections already counted

  State(std::vector<std::string> labels, bool keyLabel) : routes(std::move(labels)), byKey(keyLabel) {
    for (const std::string& route : routes) {
      routeDurations.push_back(&durations.Add({{"route", route}}, kRequestBuckets));
      routeBytes.push_back(&bodyBytes.Add({{"route", route}}));
    }
    prometheus::BuildGauge()
        .Name("vantorel_build_info")
        .Help("The running build")
        .Register(*registry)
        .Add({{"version", std::string(kVersion)}})
        .Set(1);
  }

  // The counter of one route, status and key. Each thread keeps the ones it used, so that a request
  // costs a lookup in its own small table rather than the family's lock; without byKey every
  // principal shares the entry of "". Key names come from the keys file, so the table stays small.
  prometheus::Counter& requestCounter(std::size_t route, int status, std::string_view principal) {
    thread_local std::unordered_map<const State*, std::unordered_map<std::size_t, CountersByName>> cache;
    auto& byName = cache[this][static_cast<std::size_t>(status) * routes.size() + route];
    const std::string_view name = byKey ? principal : std::string_view{};
    if (auto it = byName.find(name); it != byName.end()) return *it->second;
    prometheus::Labels labels{{"route", routes[route]}, {"status", std::to_string(status)}};
    if (byKey) labels.emplace("key", name.empty() ? std::string(kNoKey) : std::string(name));
    prometheus::Counter& c = requests.Add(labels);
    byName.emplace(std::string(name), &c);
    return c;
  }
};

Metrics::Metrics(std::vector<std::string> routeLabels, bool byKey)
    : state_(std::make_unique<State>(std::move(routeLabels), byKey)) {}
Metrics::~Metrics() = default;

void Metrics::request(std::size_t route, int status, std::string_view principal, std::uint64_t bodyBytes,
                      Duration took) {
  state_->requestCounter(route, status, principal).Increment();
  state_->routeDurations[route]->Observe(seconds(took));
  if (bodyBytes > 0) state_->routeBytes[route]->Increment(static_cast<double>(bodyBytes));
}

void Metrics::dial(bool ok, Duration took) {
  (ok ? state_->dialsOk : state_->dialsFailed)->Increment();
  state_->dialDuration.Observe(seconds(took));
}

void Metrics::startupWait() { state_->startupWaits.Increment(); }

void Metrics::write(std::string_view operation, bool ok, std::uint64_t uploadedBytes) {
  // The family finds an existing counter under its own lock; operations and results are few.
  state_->writes.Add({{"operation", std::string(operation)}, {"result", ok ? "ok" : "failed"}}).Increment();
  if (uploadedBytes > 0) state_->uploadedBytes.Increment(static_cast<double>(uploadedBytes));
}

std::string Metrics::exposition(const Snapshot& now) {
  const std::lock_guard lock(state_->scrape);
  state_->openConnections.Set(static_cast<double>(now.OpenConnections));
  const auto refused = static_cast<double>(now.RefusedConnections);
  if (refused > state_->refusedSeen) {
    state_->refusedConnections.Increment(refused - state_->refusedSeen);
    state_->refusedSeen = refused;
  }
  const auto evicted = static_cast<double>(now.EvictedConnections);
  if (evicted > state_->evictedSeen) {
    state_->evictedConnections.Increment(evicted - state_->evictedSeen);
    state_->evictedSeen = evicted;
  }
  state_->idle->Set(static_cast<double>(now.IdleSessions));
  state_->inUse->Set(static_cast<double>(now.SessionsInUse));
  return prometheus::TextSerializer().Serialize(state_->registry->Collect());
}
