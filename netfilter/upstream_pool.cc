/*
 * Keeps idle server connections in one deque, oldest first, guarded by mu_. put and take both call
 * expire under the lock first, so entries past kMaxIdle never reach a caller. Connections the pool
 * gives up are moved into local deques and closed through closeAll only after the lock is
 * released, so no close runs while other threads wait on mu_. take hands out the newest entry for
 * a key and checks it only after leaving the lock.
 */
#include "netfilter/upstream_pool.h"

#include <algorithm>
#include <utility>

namespace veltrisko {

namespace {

// Closes what the pool gave up, outside its lock. Nothing is in flight on an
// idle connection, so any thread may close it.
void closeAll(std::deque<std::shared_ptr<Transport>>& dropped) {
  for (const std::shared_ptr<Transport>& t : dropped) t->close();
}

}  // namespace

void UpstreamPool::expire(Clock::time_point now, std::deque<Idle>* out) {
  // Stops at the first entry younger than kMaxIdle: entries are appended with the current time, so
  // none behind it is older. An entry put at t=0 leaves at t=30s or later.
  while (!idle_.empty() && now - idle_.front().since >= kMaxIdle) {
    out->push_back(std::move(idle_.front()));
    idle_.pop_front();
  }
}

void UpstreamPool::put(const std::string& key, std::shared_ptr<Transport> transport) {
  if (!transport) return;
  std::deque<Idle> gone;
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(mu_);
    expire(now, &gone);
    size_t same = size_t(
        std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; }));
    // The first match from the front is the key's oldest; with 4 entries already kept for the key,
    // that one goes, so the key holds 4 again after the push below.
    if (same >= kPerServer) {
      auto oldest =
          std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
      gone.push_back(std::move(*oldest));
      idle_.erase(oldest);
    }
    // Checked after the per-key drop: at 64 entries with one dropped for the key, 63 remain and
    // nothing else goes; otherwise the oldest entry of any key makes room.
    if (idle_.size() >= kTotal) {
      gone.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
    idle_.push_back(Idle{key, std::move(transport), now});
  }
  std::deque<std::shared_ptr<Transport>> dropped;
  for (Idle& i : gone) dropped.push_back(std::move(i.transport));
  closeAll(dropped);
}

std::shared_ptr<Transport> UpstreamPool::take(const std::string& key, const ProxyStrand& strand) {
  std::deque<std::shared_ptr<Transport>> dropped;
  std::shared_ptr<Transport> found;
  // One try per entry a key can hold; a candidate that is no longer usable is dropped and the next
  // newest for the key is tried.
  for (size_t tries = 0; tries < kPerServer && !found; ++tries) {
    std::shared_ptr<Transport> candidate;
    {
      std::deque<Idle> gone;
      std::lock_guard lock(mu_);
      expire(Clock::now(), &gone);
      for (Idle& i : gone) dropped.push_back(std::move(i.transport));
      // The most recently used first: the least likely to have been closed
      // by its server.
      auto it =
          std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.key == key; });
      // No entry for the key is left, so found stays null.
      if (it == idle_.rend()) break;
      candidate = std::move(it->transport);
      // std::next(it).base() is the forward iterator to the element the reverse iterator it points
      // at.
      idle_.erase(std::next(it).base());
    }
    // Outside the lock: the check runs on the caller's strand, which the connection has been moved
    // to.
    candidate->moveTo(strand);
    if (candidate->idleAndOpen())
      found = std::move(candidate);
    else
      dropped.push_back(std::move(candidate));
  }
  closeAll(dropped);
  return found;
}

void UpstreamPool::clear() {
  std::deque<std::shared_ptr<Transport>> dropped;
  {
    std::lock_guard lock(mu_);
    for (Idle& i : idle_) dropped.push_back(std::move(i.transport));
    idle_.clear();
  }
  closeAll(dropped);
}

size_t UpstreamPool::size() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace veltrisko
