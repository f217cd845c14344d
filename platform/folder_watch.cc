#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/paths.h"

namespace veltrisko {
namespace {

// A file written and closed, or moved in (which is how most programs, this
// one included, replace a file). The watch ends with the folder.
constexpr uint32_t kChangeMask = IN_CLOSE_WRITE | IN_MOVED_TO;
constexpr uint32_t kEndMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// After a change, events that follow within this time belong to the same
// change (an editor's or installer's burst of writes).
constexpr int kSettleMs = 50;
constexpr int kMaxSettleRounds = 20;

class InotifyFolderWatch : public FolderWatch {
 public:
  InotifyFolderWatch(int inotify_fd, int stop_fd) : inotify_fd_(inotify_fd), stop_fd_(stop_fd) {}
  ~InotifyFolderWatch() override {
    ::close(inotify_fd_);
    ::close(stop_fd_);
  }

  FolderWatchEvent wait() override {
    if (final_) return *final_;
    bool changed = false;
    for (int round = 0;; ++round) {
      // Unbounded until the first change (a watcher sleeps until then);
      // then a short settle, bounded in rounds.
      const int timeout = changed ? kSettleMs : -1;
      if (changed && round > kMaxSettleRounds) return FolderWatchEvent::kChanged;
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return finish(FolderWatchEvent::kEnded);
      }
      if (fds[1].revents != 0) return finish(FolderWatchEvent::kStopped);
      if (n == 0) return FolderWatchEvent::kChanged;  // quiet after a change
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return finish(FolderWatchEvent::kEnded);
      switch (drain()) {
        case Drained::kChanged:
          changed = true;
          break;
        case Drained::kEnded:
          return finish(FolderWatchEvent::kEnded);
        case Drained::kNothing:
          break;
      }
    }
  }

  void stop() override {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }

 private:
  enum class Drained { kNothing, kChanged, kEnded };

  // Reads every queued event without blocking.
  Drained drain() {
    alignas(inotify_event) char buffer[8192];
    Drained result = Drained::kNothing;
    for (;;) {
      ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return result;  // EAGAIN: the queue is empty
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->mask & kEndMask) return Drained::kEnded;
        // A lost event (queue overflow) may have been a change.
        if (event->mask & (kChangeMask | IN_Q_OVERFLOW)) result = Drained::kChanged;
        p += sizeof(inotify_event) + event->len;
      }
    }
  }

  FolderWatchEvent finish(FolderWatchEvent event) {
    final_ = event;
    return event;
  }

  const int inotify_fd_;
  const int stop_fd_;
  std::optional<FolderWatchEvent> final_;
};

}  // namespace

Result<std::unique_ptr<FolderWatch>> watchFolder(const std::string& folder) {
  int inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return Status::ioError("inotify: " + errnoText(errno));
  if (inotify_add_watch(inotify_fd, folder.c_str(), kChangeMask | IN_DELETE_SELF | IN_MOVE_SELF |
                                                        IN_ONLYDIR | IN_EXCL_UNLINK) < 0) {
    int err = errno;
    ::close(inotify_fd);
    return Status::ioError(folder + ": " + errnoText(err));
  }
  int stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    int err = errno;
    ::close(inotify_fd);
    return Status::ioError("eventfd: " + errnoText(err));
  }
  return std::unique_ptr<FolderWatch>(std::make_unique<InotifyFolderWatch>(inotify_fd, stop_fd));
}

}  // namespace veltrisko
