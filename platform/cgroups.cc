#include "platform/cgroups.h"

#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace veltrisko {

Result<std::string> unifiedCgroupMount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point, word;
    fields >> id >> parent >> device >> root >> mount_point;
    while (fields >> word && word != "-") {
    }
    std::string type;
    fields >> type;
    if (type == "cgroup2" && root == "/") return mount_point;
  }
  return Status::notFound("no cgroup2 mount");
}

Status ensureUnifiedCgroupRoot() {
  struct statfs fs {};
  if (statfs(kUnifiedCgroupRoot, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC) return Status::ok();
  if (unshare(CLONE_NEWNS) != 0) return Status::permissionDenied("unshare: " + errnoText(errno));
  // Nothing mounted from here on reaches the rest of the system.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Status::ioError("private mounts: " + errnoText(errno));
  if (mount("cgroup2", kUnifiedCgroupRoot, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
      0)
    return Status::ioError(std::string("mount cgroup2 at ") + kUnifiedCgroupRoot + ": " +
                           errnoText(errno));
  return Status::ok();
}

Result<std::string> cgroupPathById(uint64_t id, const std::string& root) {
  namespace fs = std::filesystem;
  // The id of a group is the inode number of its folder.
  struct stat st {};
  if (stat(root.c_str(), &st) != 0) return Status::notFound(root + ": " + errnoText(errno));
  if (st.st_ino == id) return std::string();
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // A machine has some thousands of groups at most; the walk stops there.
  for (size_t seen = 0; !ec && it != fs::recursive_directory_iterator() && seen < 200000; ++seen) {
    const fs::directory_entry& entry = *it;
    if (entry.is_directory(ec) && !entry.is_symlink(ec) && stat(entry.path().c_str(), &st) == 0 &&
        st.st_ino == id)
      return entry.path().lexically_relative(root).string();
    if (!entry.is_directory(ec)) it.disable_recursion_pending();
    it.increment(ec);
  }
  return Status::notFound("no control group with id " + std::to_string(id));
}

}  // namespace veltrisko
