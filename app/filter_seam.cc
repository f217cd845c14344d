#include "app/filter_seam.h"

#include <future>
#include <thread>

#include "platform/thread_messages.h"

namespace veltrisko {

uint32_t startIdleFilterThread() {
  std::promise<uint32_t> id;
  std::future<uint32_t> ready = id.get_future();
  std::thread([id = std::move(id)]() mutable {
    ensureThreadMessageQueue();
    id.set_value(currentThreadId());
    ThreadMessage msg;
    for (;;) {
      if (waitThreadMessage(msg, std::chrono::seconds(1)) && msg.message == kWmFilterStop) break;
    }
  }).detach();
  return ready.get();
}

}  // namespace veltrisko
