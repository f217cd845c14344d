#pragma once

#include <chrono>
#include <cstdint>

namespace veltrisko {

// Per-thread message queues: one thread posts a small message to another
// thread, named by its id, and the receiver takes its messages when it looks
// for them. The filter thread receives its WM_FILTER_* messages this way.
//
// A thread has a queue once it called ensureThreadMessageQueue() or any peek
// or wait function; the queue ends with the thread, and messages still in it
// are dropped. All functions may be called from any thread.

struct ThreadMessage {
  uint32_t message = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

// A small id of the calling thread, unique within the process for its
// lifetime (ids are not reused), never 0.
uint32_t currentThreadId();

// Gives the calling thread its queue (no effect when it already has one).
void ensureThreadMessageQueue();

// Appends a message to the queue of `thread_id`; false when that thread has no
// queue (it never made one, or it has ended).
bool postThreadMessage(uint32_t thread_id, uint32_t msg, uint64_t wparam, int64_t lparam);

// Takes the oldest message of the calling thread's queue without waiting;
// false when there is none. Creates the queue on first use.
bool peekThreadMessage(ThreadMessage& out);

// Like peekThreadMessage(), but waits up to `timeout` for a message to arrive.
bool waitThreadMessage(ThreadMessage& out, std::chrono::milliseconds timeout);

}  // namespace veltrisko
