#pragma once

// A fresh temporary folder with the XDG folders and HOME pointed into it for
// the life of the object, so nothing touches the real user's files. The
// previous values come back and the folder is removed at the end.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace veltrisko {

class ScopedTestEnv {
 public:
  ScopedTestEnv() : root_(dir_.str()) {
    set("HOME", root_ + "/home");
    set("XDG_CONFIG_HOME", root_ + "/config");
    set("XDG_RUNTIME_DIR", root_ + "/runtime");
    set("XDG_DATA_HOME", root_ + "/data");
    std::filesystem::create_directories(root_ + "/home");
  }
  ~ScopedTestEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }
  ScopedTestEnv(const ScopedTestEnv&) = delete;
  ScopedTestEnv& operator=(const ScopedTestEnv&) = delete;

  const std::string& root() const { return root_; }
  std::string configHome() const { return root_ + "/config"; }

  // Sets (or with nullptr unsets) a variable until the end of the object.
  void set(const char* name, const char* value) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  void set(const char* name, const std::string& value) { set(name, value.c_str()); }

 private:
  TempDir dir_;
  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace veltrisko
