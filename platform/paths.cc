#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace veltrisko {
namespace {

std::string envAbsolute(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

// `suffix` below the home folder ("/.config" for a home of "/").
std::string underHome(const char* suffix) {
  std::string home = homeFolder();
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return (home == "/" ? std::string() : home) + suffix;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A folder private to this user: a real folder (not a link), owned by us and
// closed to group and others.
bool isPrivateFolder(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The process umask, read without changing it (umask() would race with other
// threads that create files).
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

Status writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::ioError(errnoText(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Status::ok();
}

}  // namespace

Status onlyRootCanChange(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return Status::invalidArgument("not an absolute path: " + path);
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return Status::notFound(path + ": " + errnoText(errno));
  std::string place = resolved;
  free(resolved);
  // The file, then each folder up to the root.
  for (int level = 0; level < 4096; ++level) {
    struct stat st {};
    if (lstat(place.c_str(), &st) != 0) return Status::notFound(place + ": " + errnoText(errno));
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return Status::permissionDenied(place + " can be changed by users other than root");
    if (place == "/") return Status::ok();
    size_t slash = place.rfind('/');
    place = slash == 0 ? "/" : place.substr(0, slash);
  }
  return Status::internal("path too deep");
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return strerror_r(err, buf, sizeof buf);
}

Result<std::string> executablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Status::ioError("/proc/self/exe: " + errnoText(errno));
  if (static_cast<size_t>(n) >= buf.size()) return Status::ioError("/proc/self/exe: path too long");
  return std::string(buf.data(), static_cast<size_t>(n));
}

Result<std::string> executableFolder() {
  Result<std::string> exe = executablePath();
  if (!exe) return exe.status();
  return folderOf(*exe);
}

std::string homeFolder() {
  std::string home = envAbsolute("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return "/";
}

std::string xdgConfigHome() {
  std::string dir = envAbsolute("XDG_CONFIG_HOME");
  if (!dir.empty()) return dir;
  return underHome("/.config");
}

std::string xdgDataHome() {
  std::string dir = envAbsolute("XDG_DATA_HOME");
  if (!dir.empty()) return dir;
  return underHome("/.local/share");
}

std::string programDataFolder(const std::string& program_folder) {
  // The effective ids decide, as they do for the writes that follow.
  if (!program_folder.empty() && faccessat(AT_FDCWD, program_folder.c_str(), W_OK, AT_EACCESS) == 0)
    return program_folder;
  std::string own = xdgDataHome() + "/veltrisko";
  (void)createDirectories(own, 0700);  // a writer that still cannot write there reports it
  return own;
}

std::string xdgRuntimeDir() {
  std::string dir = envAbsolute("XDG_RUNTIME_DIR");
  if (!dir.empty()) return dir;
  std::string run_user = "/run/user/" + std::to_string(geteuid());
  if (isPrivateFolder(run_user)) return run_user;
  std::string tmp = envAbsolute("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string own = tmp + "/veltrisko-" + std::to_string(geteuid());
  if (mkdir(own.c_str(), 0700) == 0 || errno == EEXIST) {
    if (isPrivateFolder(own)) return own;
  }
  std::string fallback = xdgConfigHome() + "/veltrisko";
  (void)createDirectories(fallback, 0700);  // the caller's own use of the folder reports failures
  return fallback;
}

Status createDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return Status::invalidArgument("empty folder path");
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::ok();
    return Status::ioError(path + ": not a folder");
  }
  size_t pos = 0;
  while (true) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (!part.empty() && mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return Status::ioError(part + ": " + errnoText(errno));
    if (pos == std::string::npos) break;
  }
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Status::ioError(path + ": not a folder");
  return Status::ok();
}

Status writeFileAtomically(const std::string& path, std::string_view bytes) {
  if (path.empty()) return Status::invalidArgument("empty file path");
  std::string target = path;
  struct stat old {};
  bool has_old = false;
  if (lstat(path.c_str(), &old) == 0 && S_ISLNK(old.st_mode)) {
    // Replace what the link points to, as writing through it would; the link stays.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) {
      target = resolved;
    } else {
      std::vector<char> buf(PATH_MAX + 1);
      ssize_t n = readlink(path.c_str(), buf.data(), buf.size() - 1);
      if (n <= 0) return Status::ioError(path + ": " + errnoText(errno));
      std::string link(buf.data(), static_cast<size_t>(n));
      target = link[0] == '/' ? link : folderOf(path) + "/" + link;
    }
  }
  if (stat(target.c_str(), &old) == 0) {
    if (!S_ISREG(old.st_mode)) return Status::ioError(path + ": not a regular file");
    has_old = true;
  }

  const std::string folder = folderOf(target);
  std::string tmp = target + ".tmp.XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Status::ioError(target + ": " + errnoText(errno));
  auto fail = [&](std::string what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Status::ioError(target + ": " + what + ": " + errnoText(err));
  };

  mode_t mode = has_old ? (old.st_mode & 07777) : (0666 & ~currentUmask());
  if (has_old && (old.st_uid != geteuid() || old.st_gid != getegid())) {
    // Only root may give the file back to its owner; others keep their own ids.
    (void)fchown(fd, old.st_uid, old.st_gid);
  }
  if (fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (Status s = writeAll(fd, bytes); !s) return fail("write", errno);
  if (fsync(fd) != 0) return fail("fsync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Status::ioError(target + ": close: " + errnoText(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Status::ioError(target + ": rename: " + errnoText(err));
  }
  // Make the rename itself durable.
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)fsync(dir_fd);
    ::close(dir_fd);
  }
  return Status::ok();
}

}  // namespace veltrisko
