#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace http {

// The open client connections: how many there are, and the time limit each one is under. A
// thread sleeps until the earliest limit and shuts down the socket of a connection past it,
// which ends the read or write it is blocked in; the connection's own thread then sees why and
// closes it. A limit set earlier than the one the thread sleeps for wakes it; a limit moved later
// (every piece a client takes) costs nothing until the thread wakes for the old one.
//
// Under pressure (fewer than a quarter of the places free) each new connection closes the one
// that has waited longest for a request or in its header, so that slow clients cannot hold every
// place until their time limits; a connection serving a request is never closed so.
class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection's place in the table, which owns it; a Registration holds it.
  class Entry {
   public:
    // Until when the next read or write may block, and what to shut down then (SHUT_RD ends a
    // read and still lets a 408 out; SHUT_RDWR also ends a write).
    void arm(Clock::time_point deadline, int how);
    void disarm() { deadline_.store(0, std::memory_order_relaxed); }
    // The limit passed and the socket was shut down.
    [[nodiscard]] bool expired() const { return expired_.load(); }
    // What the connection does: waits for a request that has not begun (Idle: closed when the
    // server stops), reads a request's header, or serves it. A new entry is Idle since it was
    // added. Idle and Header ones may be closed under pressure, the one with the earliest since
    // first: the start of the wait it is in. False once the table has closed it so (it stays
    // closed): the caller ends the connection.
    enum class Phase { Idle, Header, Serving };
    bool setPhase(Phase phase);
    bool setPhase(Phase phase, Clock::time_point since);
    // Closed under pressure to make room; expired() holds too.
    [[nodiscard]] bool evicted() const { return phase_.load() == kEvicted; }

   private:
    friend class ConnectionTable;
    static constexpr int kEvicted = 3;  // the phase of an entry closed to make room
    ConnectionTable* table_ = nullptr;
    int fd_ = -1;
    std::atomic<std::int64_t> deadline_{0};  // nanoseconds of Clock; 0: none
    std::atomic<int> how_{0};
    std::atomic<bool> expired_{false};
    std::atomic<int> phase_{static_cast<int>(Phase::Idle)};  // a Phase, or kEvicted
    std::atomic<std::int64_t> since_{0};  // nanoseconds of Clock
    std::string client_;  // the peer's address, for the cap per client
  };

  // A connection registered for as long as this lives; its destructor unregisters. The socket
  // must stay open until then: the watching thread may shut it down at any moment before. Must
  // end before the table. Empty when the table refused the connection, or after a move.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { reset(); }

    // Unregisters now; after this the socket may be closed.
    void reset();
    explicit operator bool() const { return table_ != nullptr; }
    Entry& operator*() const { return *entry_; }
    Entry* operator->() const { return &*entry_; }

   private:
    friend class ConnectionTable;
    Registration(ConnectionTable* table, std::list<Entry>::iterator entry) : table_(table), entry_(entry) {}

    ConnectionTable* table_ = nullptr;
    std::list<Entry>::iterator entry_;
  };

  // max: open connections at most; perClient: from one client address at most; 0: no limit.
  // A cap below 4 has no quarter to keep free: its connections are not closed under pressure.
  explicit ConnectionTable(std::int64_t max, std::int64_t perClient = 0);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;
  ~ConnectionTable();

  // Registers the connection on socket fd from client (its address; empty: not capped, as a
  // trusted proxy); empty when the table is full, or holds as many connections from that client
  // as it may. Under pressure it first closes a waiting connection (see above).
  [[nodiscard]] Registration add(int fd, std::string client = {});

  // The server stops: shuts down the connections waiting for a request, now and from now on.
  void closeIdle();
  // Shuts down every connection.
  void closeAll();
  [[nodiscard]] bool stopping() const { return stopping_.load(); }
  // Connections registered now, those refused since the start, and those closed to make room.
  [[nodiscard]] std::int64_t open();
  [[nodiscard]] std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t evicted() const { return evicted_.load(std::memory_order_relaxed); }
  // Waits until no connection is left or the deadline has passed; true when none is left.
  bool waitEmpty(Clock::time_point deadline);

 private:
  void remove(std::list<Entry>::iterator entry);
  void watch();
  static void shut(Entry& entry, int how);
  // Under the lock: closes the waiting connection with the earliest since, if there is one.
  void evictOldest();
  // Wakes the watcher when deadline (in ticks) comes before the time it sleeps until.
  void earlier(std::int64_t deadline);

  const std::int64_t max_;
  const std::int64_t perClient_;
  const std::int64_t keepFree_;  // places kept free by closing waiting connections; 0: none
  std::unordered_map<std::string, std::int64_t> perClientCount_;  // only while perClient_ > 0
  std::mutex mutex_;
  std::condition_variable changed_;  // a connection left, or the table ends
  std::condition_variable wake_;     // the watcher has a limit to look at sooner
  std::atomic<std::int64_t> wakeAt_{0};  // ticks the watcher sleeps until; 0: while it looks
  std::list<Entry> entries_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> evicted_{0};
  bool ending_ = false;  // the table is being destroyed
  std::thread watcher_;
};

}  // namespace http
