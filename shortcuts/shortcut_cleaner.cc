#include "shortcuts/shortcut_cleaner.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "platform/paths.h"
#include "platform/user_folders.h"
#include "shortcuts/launcher_cleaning.h"

namespace veltrisko {
namespace {

namespace fs = std::filesystem;

// Bounds on one scan: launcher folders are small and shallow; these only keep
// a strange tree (a bind mount of itself, a huge folder) from holding a
// watcher for long.
constexpr int kMaxDepth = 16;
constexpr int kMaxEntries = 100000;

bool isLauncherName(const std::string& name) {
  constexpr std::string_view kSuffix = ".desktop";
  if (name.size() <= kSuffix.size()) return false;
  return asciiLowered(std::string_view(name).substr(name.size() - kSuffix.size())) == kSuffix;
}

// Cleans the launchers under `folder`; counts rewritten ones into `cleaned`.
void scanTree(const fs::path& folder, int depth, int& entries, int& cleaned,
              const std::atomic<bool>& stopping) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (stopping.load() || ++entries > kMaxEntries) return;
    fs::file_status status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_directory(status)) {
      if (depth < kMaxDepth) scanTree(it->path(), depth + 1, entries, cleaned, stopping);
    } else if (fs::is_regular_file(status) && isLauncherName(it->path().filename().string())) {
      // A launcher that cannot be cleaned is skipped without a word.
      Result<bool> result = cleanLauncherFile(it->path().string());
      if (result.isOk() && *result) ++cleaned;
    }
  }
}

}  // namespace

std::vector<std::string> shortcutFolders() {
  const std::string home = homeFolder();
  const std::string config = xdgConfigHome();
  std::vector<std::string> folders;
  // A desktop folder set to the home folder (how users switch it off) would
  // make every file of the home folder a scan.
  std::error_code ec;
  if (std::string desktop = userDesktopFolder(); !fs::equivalent(desktop, home, ec))
    folders.push_back(desktop);
  folders.push_back(xdgDataHome() + "/applications");
  folders.push_back(config + "/autostart");
  folders.push_back(config + "/xfce4/panel");
  folders.push_back(config + "/mate/panel2.d/default/launchers");
  folders.push_back((fs::path(home) / ".cinnamon/panel-launchers").string());
  return folders;
}

ShortcutCleaner::ShortcutCleaner(ShortcutCleanerOptions options) : options_(std::move(options)) {
  if (options_.folders.empty()) options_.folders = shortcutFolders();
  if (!options_.watch_folder) options_.watch_folder = watchFolder;

  std::set<fs::path> seen;
  for (const std::string& folder : options_.folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;  // never watched, even if it appears later
    fs::path canonical = fs::canonical(folder, ec);
    if (ec || !seen.insert(canonical).second) continue;
    Result<std::unique_ptr<FolderWatch>> watch = options_.watch_folder(folder);
    watched_.push_back(folder);
    watches_.push_back(watch.isOk() ? std::move(*watch) : nullptr);
  }
  // Armed before any scan: a change during the first scan wakes a rescan.
  for (size_t i = 0; i < watched_.size(); ++i)
    threads_.emplace_back(&ShortcutCleaner::watch, this, watched_[i], watches_[i].get());
}

ShortcutCleaner::~ShortcutCleaner() {
  stopping_ = true;
  for (const std::unique_ptr<FolderWatch>& watch : watches_) {
    if (watch) watch->stop();
  }
  for (std::thread& thread : threads_) thread.join();
}

void ShortcutCleaner::watch(const std::string& folder, FolderWatch* watch) {
  scan(folder);
  if (watch == nullptr) return;  // no notifications: one scan only
  while (watch->wait() == FolderWatchEvent::kChanged) scan(folder);
}

void ShortcutCleaner::scan(const std::string& folder) {
  int entries = 0;
  int cleaned = 0;
  scanTree(folder, 0, entries, cleaned, stopping_);
  if (options_.scanned && !stopping_.load()) options_.scanned(folder, cleaned);
}

}  // namespace veltrisko
