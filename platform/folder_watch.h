#pragma once

// Change notifications for one folder: a file written, or moved or renamed
// into the folder itself (not into its subfolders).
//
// Linux: inotify (IN_CLOSE_WRITE, IN_MOVED_TO), one inotify instance per
// watch, woken for stop() by an eventfd. Tests use FakeFolderWatch
// (testing/fake_folder_watch.h).

#include <functional>
#include <memory>
#include <string>

#include "base/status.h"

namespace veltrisko {

enum class FolderWatchEvent {
  kChanged,  // one or more files changed since the last wait()
  kStopped,  // stop() was called
  kEnded,    // the folder was removed or moved away, or the watch failed
};

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;

  // Blocks until something changed in the folder, the watch is stopped or it
  // ends. Changes that arrive together (a burst of writes, a file written
  // and renamed) are one kChanged. After kStopped or kEnded every later call
  // returns at once with the same answer.
  // Called on: one thread at a time (the watcher's).
  virtual FolderWatchEvent wait() = 0;

  // Makes the current or next wait() return kStopped. Called on: any thread.
  virtual void stop() = 0;
};

// Starts watching `folder` (armed when this returns: a change made after it
// is seen by the next wait()). Fails when `folder` is not a folder or the
// system refuses a watch (for example too many watches).
using FolderWatchFactory =
    std::function<Result<std::unique_ptr<FolderWatch>>(const std::string& folder)>;

// The inotify implementation.
Result<std::unique_ptr<FolderWatch>> watchFolder(const std::string& folder);

}  // namespace veltrisko
