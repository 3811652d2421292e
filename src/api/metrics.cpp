#include <string>

#include "api/handlers.h"
#include "frame/reply.h"

// The figures of /metrics: the server's and the pool's read in at each scrape. Routed only when
// metrics are on (s.Figures set).
void handleMetrics(const Services& s, const Principal&, http::ResponseWriter& w, const http::Request&) {
  Metrics::Snapshot now = s.ServerFigures ? s.ServerFigures() : Metrics::Snapshot{};
  const remote::PoolCounts sessions = s.Sessions.counts();
  now.IdleSessions = sessions.Idle;
  now.SessionsInUse = sessions.InUse;
  const std::string text = s.Figures->exposition(now);
  w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.header().set("Content-Length", std::to_string(text.size()));
  w.writeHeader(200);
  (void)w.write(text);
}
