/*
 * Keeps the registered receiver in a mutex-guarded shared pointer; deliverCopyData copies that
 * pointer under the lock and calls it after releasing the lock, so clearing the receiver meanwhile
 * lets a running call finish.
 */
#include "app/main_window_endpoint.h"

#include <memory>
#include <mutex>

namespace veltrisko {
namespace {

std::mutex g_mutex;
std::shared_ptr<CopyDataReceiver> g_receiver;

}  // namespace

void setMainWindowEndpoint(CopyDataReceiver receiver) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_receiver = receiver ? std::make_shared<CopyDataReceiver>(std::move(receiver)) : nullptr;
}

bool deliverCopyData(uint64_t kind, std::u16string text, std::chrono::milliseconds wait) {
  std::shared_ptr<CopyDataReceiver> receiver;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    receiver = g_receiver;
  }
  return receiver && (*receiver)(kind, std::move(text), wait);
}

}  // namespace veltrisko
