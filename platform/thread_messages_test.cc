/*
 * Checks the per-thread message queues from several threads at once. Promises fix the order of
 * steps between threads, so each check sees a known state: the queue exists or not, the posts are
 * finished or not, the thread is alive or has ended. The checks cover FIFO order with full 64-bit
 * payloads, refusal when there is no queue, and lossless delivery that keeps each sender's order
 * under concurrent posting.
 */
#include "platform/thread_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace veltrisko {
namespace {

using namespace std::chrono_literals;

TEST(ThreadMessagesTest, QueueHoldsMessagesInOrderUntilTaken) {
  std::promise<uint32_t> id_promise;
  std::promise<void> posted;
  std::vector<ThreadMessage> got;
  // Starts as true so the later check proves that the peek really returned false.
  bool peek_before = true;
  std::thread receiver([&] {
    ThreadMessage first;
    // The queue is new and empty, so the peek returns false and leaves a queue behind.
    peek_before = peekThreadMessage(first);  // the first peek makes the queue
    // The id is published only after the queue exists, so the posts below can succeed.
    id_promise.set_value(currentThreadId());
    // Without this wait, the peek loop could run before the posts and find nothing.
    posted.get_future().wait();
    ThreadMessage m;
    // The bound of 10 caps the loop; it normally stops at the first false peek after three
    // messages.
    for (int i = 0; i < 10 && peekThreadMessage(m); ++i) got.push_back(m);
  });
  const uint32_t id = id_promise.get_future().get();
  EXPECT_NE(0u, id);
  EXPECT_NE(currentThreadId(), id);
  EXPECT_TRUE(postThreadMessage(id, 0x8003, 0, 0));
  EXPECT_TRUE(postThreadMessage(id, 0x8004, 7, -9));
  // The extreme values check that wparam and lparam pass through unchanged across their whole
  // ranges.
  EXPECT_TRUE(postThreadMessage(id, 0x8002, UINT64_MAX, INT64_MIN));
  posted.set_value();
  receiver.join();
  EXPECT_FALSE(peek_before);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(0x8003u, got[0].message);
  EXPECT_EQ(0x8004u, got[1].message);
  EXPECT_EQ(7u, got[1].wparam);
  EXPECT_EQ(-9, got[1].lparam);
  EXPECT_EQ(0x8002u, got[2].message);
  EXPECT_EQ(UINT64_MAX, got[2].wparam);
  EXPECT_EQ(INT64_MIN, got[2].lparam);
  // The thread has ended: its queue is gone with it.
  EXPECT_FALSE(postThreadMessage(id, 0x8002, 0, 0));
}

TEST(ThreadMessagesTest, PostNeedsAQueue) {
  std::promise<uint32_t> id_promise;
  std::promise<void> checked;
  std::promise<void> has_queue;
  std::promise<void> done;
  std::thread t([&] {
    id_promise.set_value(currentThreadId());
    // Holds the thread without a queue until the first refusals have been checked.
    checked.get_future().wait();
    ensureThreadMessageQueue();
    has_queue.set_value();
    // Keeps the thread alive past the successful post, because its queue ends with the thread.
    done.get_future().wait();
  });
  const uint32_t id = id_promise.get_future().get();
  EXPECT_FALSE(postThreadMessage(id, 0x8002, 0, 0));
  // 0 is never handed out as an id, and 0xFFFFFFFF belongs to no thread with a queue here.
  EXPECT_FALSE(postThreadMessage(0, 0x8002, 0, 0));
  EXPECT_FALSE(postThreadMessage(0xFFFFFFFFu, 0x8002, 0, 0));
  checked.set_value();
  has_queue.get_future().wait();
  EXPECT_TRUE(postThreadMessage(id, 0x8002, 0, 0));
  done.set_value();
  t.join();
}

TEST(ThreadMessagesTest, ManySendersLoseNothingAndKeepEachSendersOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  // The queue must exist before any sender starts, or early posts are refused and counted.
  ensureThreadMessageQueue();
  const uint32_t me = currentThreadId();
  std::vector<std::thread> senders;
  // Seeded with the receiver's id, so 4 senders with distinct ids give a set of 5.
  std::set<uint32_t> ids{me};
  std::mutex ids_mutex;
  std::atomic<int> refused{0};
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      {
        std::lock_guard lock(ids_mutex);
        ids.insert(currentThreadId());
      }
      for (int i = 0; i < kEach; ++i)
        if (!postThreadMessage(me, 0x8005, uint64_t(s), i)) ++refused;
    });
  }
  std::vector<int64_t> next(kSenders, 0);
  int received = 0;
  ThreadMessage m;
  // Stops after 8000 messages, or when 10 seconds pass with none, which the count check then
  // reports.
  while (received < kSenders * kEach && waitThreadMessage(m, 10s)) {
    ASSERT_LT(m.wparam, uint64_t(kSenders));
    // next[s] is the number expected next from sender s; for example, after 0 and 1 arrive from
    // sender 2, next[2] is 2.
    EXPECT_EQ(next[m.wparam], m.lparam) << "sender " << m.wparam << " out of order";
    next[m.wparam] = m.lparam + 1;
    ++received;
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(0, refused.load());
  EXPECT_EQ(kSenders * kEach, received);
  // An empty queue here shows that no message arrived twice.
  EXPECT_FALSE(peekThreadMessage(m));
  EXPECT_EQ(size_t(kSenders + 1), ids.size()) << "thread ids must differ";
}

}  // namespace
}  // namespace veltrisko
