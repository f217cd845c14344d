/*
 * Implements FakeFolderWatcher. Every watch of a factory shares one State through shared_ptr, so
 * the watches outlive the watcher. change() and end() post a code per folder into pending under
 * the mutex and wake all waiters; each wait() blocks until its own folder has a code or stop() is
 * called.
 */
#include "testing/fake_folder_watch.h"

#include <utility>

namespace veltrisko {
namespace {

constexpr int kPendingChange = 1;
constexpr int kPendingEnd = 2;

}  // namespace

FolderWatchFactory FakeFolderWatcher::factory() {
  class Watch : public FolderWatch {
   public:
    Watch(std::shared_ptr<State> state, std::string folder)
        : state_(std::move(state)), folder_(std::move(folder)) {}
    FolderWatchEvent wait() override {
      std::unique_lock lock(state_->mu);
      // The condition variable is shared, so each wake rechecks only this watch's folder.
      state_->cv.wait(lock, [&] { return stopped_ || state_->pending.count(folder_) > 0; });
      // Stop takes precedence over a pending change.
      if (stopped_) return FolderWatchEvent::kStopped;
      int what = state_->pending[folder_];
      if (what == kPendingEnd) return FolderWatchEvent::kEnded;  // stays ended
      // Only a change is consumed, so several changes before one wait give one kChanged.
      state_->pending.erase(folder_);
      return FolderWatchEvent::kChanged;
    }
    void stop() override {
      std::lock_guard lock(state_->mu);
      stopped_ = true;
      state_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
    const std::string folder_;
    bool stopped_ = false;  // guarded by state_->mu
  };
  return [state = state_](const std::string& folder) -> Result<std::unique_ptr<FolderWatch>> {
    std::lock_guard lock(state->mu);
    // A refused folder gets an error and is not recorded in watched.
    if (state->refused.count(folder)) return Status::ioError(folder + ": refused");
    state->watched.push_back(folder);
    return std::unique_ptr<FolderWatch>(std::make_unique<Watch>(state, folder));
  };
}

void FakeFolderWatcher::refuse(const std::string& folder) {
  std::lock_guard lock(state_->mu);
  state_->refused.insert(folder);
}

void FakeFolderWatcher::change(const std::string& folder) {
  std::lock_guard lock(state_->mu);
  int& what = state_->pending[folder];
  // A change never overwrites an end.
  if (what != kPendingEnd) what = kPendingChange;
  state_->cv.notify_all();
}

void FakeFolderWatcher::end(const std::string& folder) {
  std::lock_guard lock(state_->mu);
  state_->pending[folder] = kPendingEnd;
  state_->cv.notify_all();
}

std::vector<std::string> FakeFolderWatcher::watched() const {
  std::lock_guard lock(state_->mu);
  return state_->watched;
}

}  // namespace veltrisko
