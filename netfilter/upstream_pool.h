#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "netfilter/transport.h"

namespace veltrisko {

// UpstreamPool: server connections that outlived the client connection that
// opened them, kept for the next client connection to the same server. A
// browser opens many connections to one site (every blocked request ends
// its connection), and each would otherwise pay a new server connection: a
// name lookup, a connect, and a TLS handshake with its verification.
//
// Keyed by everything that made the connection what it is: the host as
// named (TLS was verified for that name), port, TLS or not, the proxy it
// goes through, and a redirected connection's original address. Only idle
// connections come in (their last exchange ended cleanly and carried no
// credentials); one that the server closed or wrote to meanwhile is not
// handed out. Bounded: kPerServer for one key, kTotal in all, none idle for
// longer than kMaxIdle; the oldest go first.
//
// Thread-safe.
class UpstreamPool {
 public:
  static constexpr size_t kPerServer = 4;
  static constexpr size_t kTotal = 64;
  static constexpr std::chrono::seconds kMaxIdle{30};

  UpstreamPool() = default;
  ~UpstreamPool() { clear(); }
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // Keeps `transport` (idle, no callbacks set) for `key`.
  void put(const std::string& key, std::shared_ptr<Transport> transport);
  // An open idle connection for `key`, now running its callbacks on
  // `strand`; null when there is none. Called on: `strand`.
  std::shared_ptr<Transport> take(const std::string& key, const ProxyStrand& strand);
  // Closes every kept connection (when the proxy stops).
  void clear();
  size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::string key;
    std::shared_ptr<Transport> transport;
    Clock::time_point since;
  };
  // Moves the entries idle for too long out of idle_ into `out`.
  void expire(Clock::time_point now, std::deque<Idle>* out);

  mutable std::mutex mu_;
  std::deque<Idle> idle_;  // oldest first
};

}  // namespace veltrisko
