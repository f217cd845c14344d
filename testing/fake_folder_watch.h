#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/folder_watch.h"

namespace veltrisko {

// Folder watches that wake when the test says so, and a record of which
// folders were watched. Any thread may call the methods.
class FakeFolderWatcher {
 public:
  // Makes watches of this object; its watches may outlive it.
  FolderWatchFactory factory();

  // Folders for which the factory fails, as the system would.
  void refuse(const std::string& folder);

  // The next wait() of `folder`'s watch returns kChanged (several changes
  // before that wait are one), or kEnded.
  void change(const std::string& folder);
  void end(const std::string& folder);

  // The folders watched so far, in the order the watches were made.
  std::vector<std::string> watched() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> watched;
    std::set<std::string> refused;
    std::map<std::string, int> pending;  // folder -> 1 changed, 2 ended
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace veltrisko
