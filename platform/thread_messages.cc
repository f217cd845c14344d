#include "platform/thread_messages.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace veltrisko {
namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<ThreadMessage> messages;
};

// Thread id -> queue. Queues are shared so a post that found a queue can
// finish after the owner has gone.
struct Directory {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<Queue>> queues;
};

Directory& directory() {
  // Never destroyed: threads may end (and unregister) during static destruction.
  static Directory* dir = new Directory;
  return *dir;
}

std::atomic<uint32_t> next_thread_id{1};

// The calling thread's id and queue; the queue leaves the directory when the
// thread ends.
struct ThreadSlot {
  uint32_t id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<Queue> queue;

  ~ThreadSlot() {
    if (!queue) return;
    Directory& dir = directory();
    std::lock_guard lock(dir.mutex);
    dir.queues.erase(id);
  }
};

ThreadSlot& slot() {
  thread_local ThreadSlot s;
  return s;
}

Queue& ownQueue() {
  ThreadSlot& s = slot();
  if (!s.queue) {
    auto q = std::make_shared<Queue>();
    Directory& dir = directory();
    std::lock_guard lock(dir.mutex);
    dir.queues.emplace(s.id, q);
    s.queue = std::move(q);
  }
  return *s.queue;
}

}  // namespace

uint32_t currentThreadId() { return slot().id; }

void ensureThreadMessageQueue() { (void)ownQueue(); }

bool postThreadMessage(uint32_t thread_id, uint32_t msg, uint64_t wparam, int64_t lparam) {
  std::shared_ptr<Queue> q;
  {
    Directory& dir = directory();
    std::lock_guard lock(dir.mutex);
    auto it = dir.queues.find(thread_id);
    if (it == dir.queues.end()) return false;
    q = it->second;
  }
  {
    std::lock_guard lock(q->mutex);
    q->messages.push_back({msg, wparam, lparam});
  }
  q->arrived.notify_one();
  return true;
}

bool peekThreadMessage(ThreadMessage& out) {
  Queue& q = ownQueue();
  std::lock_guard lock(q.mutex);
  if (q.messages.empty()) return false;
  out = q.messages.front();
  q.messages.pop_front();
  return true;
}

bool waitThreadMessage(ThreadMessage& out, std::chrono::milliseconds timeout) {
  Queue& q = ownQueue();
  std::unique_lock lock(q.mutex);
  if (!q.arrived.wait_for(lock, timeout, [&] { return !q.messages.empty(); })) return false;
  out = q.messages.front();
  q.messages.pop_front();
  return true;
}

}  // namespace veltrisko
