#pragma once

// The shortcut cleaner keeps the user's browser launchers free of web
// addresses (see launcher_cleaning.h). One watcher thread per folder that
// exists when the cleaner is made: it scans the folder's whole tree at once,
// and again each time a file directly in the folder changes (a change inside
// a subfolder alone does not wake it). A folder that appears later is never
// watched. Cleaning fails silently: a launcher that cannot be read or
// written is skipped.
//
// The filter thread makes the cleaner first and destroys it when it ends or
// when "shortcutsProtection" is switched off; destruction stops and joins the
// watcher threads.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "platform/folder_watch.h"

namespace veltrisko {

// The user's launcher folders, in the order they are watched:
// - the desktop folder (user-dirs.dirs), unless it is the home folder itself;
// - $XDG_DATA_HOME/applications (the menu, and the docks that pin its entries);
// - $XDG_CONFIG_HOME/autostart (launchers started at login);
// - the panels that keep their own launcher copies: Xfce
//   ($XDG_CONFIG_HOME/xfce4/panel, a launcher-N folder per button), MATE
//   ($XDG_CONFIG_HOME/mate/panel2.d/default/launchers) and Cinnamon
//   (~/.cinnamon/panel-launchers).
// Whether they exist is not checked here.
std::vector<std::string> shortcutFolders();

struct ShortcutCleanerOptions {
  // The folders to watch; empty: shortcutFolders().
  std::vector<std::string> folders;
  // Makes the watches; null: watchFolder (inotify).
  FolderWatchFactory watch_folder;
  // Called after each scan of a watched folder's tree, on its watcher
  // thread, with the folder and the number of launchers rewritten (tests).
  std::function<void(const std::string& folder, int cleaned)> scanned;
};

class ShortcutCleaner {
 public:
  // Arms a watch on each folder that exists and is a folder (the same folder
  // named twice is watched once), then starts its watcher thread. A folder
  // whose watch the system refuses is still scanned once.
  explicit ShortcutCleaner(ShortcutCleanerOptions options = {});
  // Stops the watches and waits for the watcher threads (a scan under way
  // ends at its next launcher).
  ~ShortcutCleaner();
  ShortcutCleaner(const ShortcutCleaner&) = delete;
  ShortcutCleaner& operator=(const ShortcutCleaner&) = delete;

  // The folders that got a watcher thread.
  const std::vector<std::string>& watchedFolders() const { return watched_; }

 private:
  void watch(const std::string& folder, FolderWatch* watch);
  void scan(const std::string& folder);

  ShortcutCleanerOptions options_;
  std::vector<std::string> watched_;
  std::vector<std::unique_ptr<FolderWatch>> watches_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
};

}  // namespace veltrisko
