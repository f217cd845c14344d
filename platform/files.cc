/*
 * Turns POSIX calls into Status-returning file operations. Writes that must never leave a torn
 * file go through replaceAtomically(): replacedFile() picks the file to replace and existingFile()
 * reports what is there. A callback then writes the content into a temporary file beside it, which
 * is flushed and renamed over the target; writeFileAtomically() and copyFile() differ only in that
 * callback. Reads open through openRegularFile(), which refuses anything but a regular file both
 * before and after opening.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/paths.h"

namespace veltrisko {
namespace {

// The process umask, read without changing it (umask() would race with other
// threads that create files).
mode_t currentUmask() {
  // Parses the "Umask:" line of /proc/self/status as octal, skipping the six characters of its
  // label; when the file cannot be read or has no such line, 022 is assumed.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

bool hasNoWriteBit(const struct stat& st) {
  // Only regular files count, so a folder or link with mode 0555 is never read-only here and
  // removeFile() and movePath() do not refuse it for that.
  return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write() may take fewer bytes than asked; the rest goes in further calls, and a call cut
    // short by a signal is repeated.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return statusFromErrno("write", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::ok();
}

// Everything from `in` (at its start) to `out`, in the kernel where it can.
Status copyAll(int in, int out) {
  while (true) {
    // With null offsets the kernel advances both descriptors' positions, so the buffered loop
    // below picks up exactly where this one stopped; each call asks for at most 1 GiB, and 0 means
    // the source is exhausted.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n == 0) return Status::ok();
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return statusFromErrno("copy", errno);
  }
  // File systems that cannot copy between themselves: through a buffer, from
  // wherever the kernel's copy stopped.
  std::vector<char> buffer(size_t{1} << 16);
  while (true) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return statusFromErrno("read", errno);
    if (n == 0) return Status::ok();
    if (Status s = writeAll(out, std::string_view(buffer.data(), size_t(n))); !s) return s;
  }
}

// The file a write to `path` replaces: the path itself, or what a link there
// points to when links are followed.
Result<std::string> replacedFile(const std::string& path, bool follow_link) {
  struct stat st {};
  if (!follow_link || lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  // realpath() resolves the whole chain, so a link to a link replaces the final file.
  if (realpath(path.c_str(), resolved) != nullptr) return std::string(resolved);
  // A dangling link: the file it names is made.
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return statusFromErrno(path, errno);
  std::string link(buf.data(), static_cast<size_t>(n));
  // A relative link text is taken from the link's folder: a link /r/link.txt holding real/data.txt
  // gives /r/real/data.txt.
  return link[0] == '/' ? link : folderOf(path) + "/" + link;
}

// What is at `target` now: nothing, or a regular file (anything else is
// refused). With `follow_link` false a link counts as nothing: it is replaced.
Result<std::optional<struct stat>> existingFile(const std::string& target, bool follow_link) {
  struct stat st {};
  int rc = follow_link ? stat(target.c_str(), &st) : lstat(target.c_str(), &st);
  if (rc != 0) {
    // ENOENT is the only failure that means nothing is there; any other error, such as a name over
    // the length limit, stops the write before a temporary file exists.
    if (errno == ENOENT) return std::optional<struct stat>();
    return statusFromErrno(target, errno);
  }
  // Reached only through lstat(), that is with follow_link false: nothing is carried over from the
  // link, and the rename replaces the link itself.
  if (S_ISLNK(st.st_mode)) return std::optional<struct stat>();
  if (!S_ISREG(st.st_mode)) return Status::invalidArgument(target + ": not a regular file");
  return std::optional<struct stat>(st);
}

// The one atomic replacement: `fill` writes the new content into a temporary
// file beside the target, which then takes the target's place.
Status replaceAtomically(const std::string& path, const WriteOptions& options,
                         const std::function<Status(int fd)>& fill) {
  if (path.empty()) return Status::invalidArgument("empty file path");
  Result<std::string> resolved = replacedFile(path, options.follow_link);
  if (!resolved) return resolved.status();
  const std::string& target = *resolved;
  Result<std::optional<struct stat>> old = existingFile(target, options.follow_link);
  if (!old) return old.status();
  if (*old && options.keep_read_only && hasNoWriteBit(**old))
    return Status::permissionDenied(target + ": read-only");

  // A short fixed-length name, whatever the length of the target's name.
  std::string tmp = folderOf(target) + "/.vt-XXXXXX";
  // mkostemp() fills in the six X's and creates the file with mode 0600; being in the target's
  // folder keeps the final rename on one file system.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return statusFromErrno(target, errno);
  // Every failure once the temporary file exists goes through here: it closes the descriptor
  // unless already closed, deletes the temporary file and puts the target's path in front of the
  // message.
  auto fail = [&](Status s) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Status(s.code(), target + ": " + s.message());
  };

  // For a new file with umask 027: 0666 & ~027 gives 0640.
  mode_t mode = options.mode.value_or(0666 & ~currentUmask());
  // An existing file keeps its permission bits unless the caller set a mode and mode_always: an
  // 0644 file written with mode 0600 stays 0644 unless mode_always is true.
  if (*old && !(options.mode && options.mode_always)) mode = (*old)->st_mode & 07777;
  if (*old && ((*old)->st_uid != geteuid() || (*old)->st_gid != getegid())) {
    // Only root may give the file back to its owner; others keep their own ids.
    (void)fchown(fd, (*old)->st_uid, (*old)->st_gid);
  }
  // Without this the file would carry mkostemp()'s 0600 instead of the mode chosen above.
  if (fchmod(fd, mode) != 0) return fail(statusFromErrno("chmod", errno));
  if (Status s = fill(fd); !s) return fail(s);
  // The content reaches the disk before the rename, so after a crash the target holds either the
  // whole old or the whole new content.
  if (fsync(fd) != 0) return fail(statusFromErrno("fsync", errno));
  int closed = ::close(fd);
  // Marked closed before the result is checked so that fail() does not close it again.
  fd = -1;
  if (closed != 0) return fail(statusFromErrno("close", errno));
  // The file may have become read-only while the new content was written.
  if (options.keep_read_only) {
    Result<std::optional<struct stat>> now = existingFile(target, options.follow_link);
    // A stat error here is ignored and the rename goes ahead; only a file now seen without write
    // bits stops it.
    if (now && *now && hasNoWriteBit(**now)) return fail(Status::permissionDenied("read-only"));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(statusFromErrno("rename", errno));
  // Make the rename itself durable.
  int dir_fd = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)fsync(dir_fd);
    ::close(dir_fd);
  }
  return Status::ok();
}

// Opens a regular file for reading. Anything else is refused before it is
// opened (a FIFO would wait for a writer, a device may act on being opened),
// and checked again on the descriptor.
Result<int> openRegularFile(const std::string& path, struct stat& st) {
  if (stat(path.c_str(), &st) != 0) return statusFromErrno(path, errno);
  if (!S_ISREG(st.st_mode)) return Status::invalidArgument(path + ": not a regular file");
  // O_NONBLOCK keeps open() from waiting should a FIFO take the path's place after the check;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return statusFromErrno(path, errno);
  // The check on the descriptor catches a path replaced between stat() and open(), and leaves `st`
  // describing the opened file, whose size callers use.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::invalidArgument(path + ": not a regular file");
  }
  return fd;
}

}  // namespace

std::string folderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<std::string> readFile(const std::string& path, uint64_t max_bytes) {
  struct stat st {};
  Result<int> fd = openRegularFile(path, st);
  if (!fd) return fd.status();
  auto too_large = [&] {
    ::close(*fd);
    return Status::ioError(path + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  // A size over the cap is refused before reading; /proc files report size 0, so for them only the
  // check in the loop applies.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status s = statusFromErrno(path, errno);
      ::close(*fd);
      return s;
    }
    if (n == 0) break;
    // Files whose size says nothing (/proc) or that grow while read.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  return out;
}

Result<std::unique_ptr<RandomAccessFile>> RandomAccessFile::open(const std::string& path) {
  struct stat st {};
  Result<int> fd = openRegularFile(path, st);
  if (!fd) return fd.status();
  // Reads wait for the disk like any other read.
  int flags = fcntl(*fd, F_GETFL);
  if (flags >= 0) (void)fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<RandomAccessFile>(
      new RandomAccessFile(*fd, static_cast<uint64_t>(st.st_size)));
}

RandomAccessFile::~RandomAccessFile() { ::close(fd_); }

Result<size_t> RandomAccessFile::readAt(uint64_t offset, void* buffer, size_t size) const {
  auto* out = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < size) {
    // pread() leaves the descriptor's position alone; a read at or past the end, as at offset 40
    // of a 10-byte file, returns 0 at once.
    ssize_t n = ::pread(fd_, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return statusFromErrno("read", errno);
    // End of file: `got` may be short, for example 2 when 5 bytes are asked at offset 8 of a
    // 10-byte file.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<std::unique_ptr<OutputFile>> OutputFile::create(const std::string& path) {
  // O_TRUNC empties an existing file in place, so it keeps its mode and owner; 0666, less the
  // umask, applies only to a new file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return statusFromErrno("create " + path, errno);
  return std::unique_ptr<OutputFile>(new OutputFile(fd, path));
}

OutputFile::~OutputFile() { ::close(fd_); }

Status OutputFile::append(std::string_view bytes) {
  if (Status s = writeAll(fd_, bytes); !s) return Status(s.code(), path_ + ": " + s.message());
  return Status::ok();
}

Status OutputFile::setTimes(int64_t access_time, int64_t modification_time) {
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(access_time);
  times[1].tv_sec = static_cast<time_t>(modification_time);
  if (::futimens(fd_, times) != 0) return statusFromErrno(path_, errno);
  return Status::ok();
}

Status OutputFile::removeWriteBits() {
  struct stat st {};
  // 07555 clears the three write bits and keeps the rest: 0644 becomes 0444.
  if (::fstat(fd_, &st) != 0 || ::fchmod(fd_, st.st_mode & 07555) != 0)
    return statusFromErrno(path_, errno);
  return Status::ok();
}

Status writeFileAtomically(const std::string& path, std::string_view bytes,
                           const WriteOptions& options) {
  return replaceAtomically(path, options, [bytes](int fd) { return writeAll(fd, bytes); });
}

Status copyFile(const std::string& source, const std::string& target, const CopyOptions& options) {
  struct stat src {};
  // The source is opened and checked first, so a missing or non-regular source fails before
  // anything at `target` is created.
  Result<int> in = openRegularFile(source, src);
  if (!in) return in.status();
  // The immediately invoked lambda lets every way out of it reach the close() of the source below.
  Status copied = [&] {
    if (!options.replace && pathExists(target))
      return Status::permissionDenied(target + ": exists");
    WriteOptions write;
    // Applies to a new target only: mode_always stays false, so an existing target keeps its own
    // mode.
    write.mode = src.st_mode & 07777;  // a new copy takes the source's permissions
    write.keep_read_only = options.keep_read_only;
    return replaceAtomically(target, write, [&](int out) { return copyAll(*in, out); });
  }();
  ::close(*in);
  return copied;
}

Status removeFile(const std::string& path, bool keep_read_only) {
  struct stat st {};
  // lstat() so that a link is removed itself, never the file it points to.
  if (lstat(path.c_str(), &st) != 0) return statusFromErrno(path, errno);
  if (S_ISDIR(st.st_mode)) return Status::invalidArgument(path + ": a folder");
  if (keep_read_only && hasNoWriteBit(st)) return Status::permissionDenied(path + ": read-only");
  if (::unlink(path.c_str()) != 0) return statusFromErrno(path, errno);
  return Status::ok();
}

Status movePath(const std::string& from, const std::string& to, bool keep_read_only) {
  struct stat st {};
  // Only an existing regular file at `to` is checked; when nothing is there or lstat() fails,
  // rename() decides.
  if (keep_read_only && lstat(to.c_str(), &st) == 0 && hasNoWriteBit(st))
    return Status::permissionDenied(to + ": read-only");
  if (::rename(from.c_str(), to.c_str()) != 0) return statusFromErrno(from, errno);
  return Status::ok();
}

Status createFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return statusFromErrno(path, errno);
  return Status::ok();
}

Status createDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return Status::invalidArgument("empty folder path");
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::ok();
    return Status::ioError(path + ": not a folder");
  }
  // For "/a/b" the search starts past index 0, so the root is skipped: the parts are "/a" and then
  // "/a/b", and the round with no slash left creates the full path.
  size_t pos = 0;
  while (true) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    // EEXIST is let through for parts that already exist; the stat() below catches a part that
    // exists as something other than a folder.
    if (!part.empty() && mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return statusFromErrno(part, errno);
    if (pos == std::string::npos) break;
  }
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Status::ioError(path + ": not a folder");
  return Status::ok();
}

Result<std::string> createUniqueFile(const std::string& folder, std::string_view prefix,
                                     std::string_view suffix) {
  std::string path = folder + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  // The suffix length tells mkostemps() where the six X's end, so ".tmp" stays at the end of the
  // name.
  int fd = mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return statusFromErrno(folder, errno);
  ::close(fd);
  return path;
}

Result<FileInfo> fileInfo(const std::string& path, bool follow_link) {
  struct stat st {};
  if ((follow_link ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
    return statusFromErrno(path, errno);
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)   ? FileKind::kRegular
              : S_ISDIR(st.st_mode) ? FileKind::kFolder
              : S_ISLNK(st.st_mode) ? FileKind::kLink
                                    : FileKind::kOther;
  info.mode = st.st_mode & 07777;
  info.size = static_cast<uint64_t>(st.st_size);
  return info;
}

bool pathExists(const std::string& path, bool follow_link) {
  struct stat st {};
  return (follow_link ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isReadOnlyFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && hasNoWriteBit(st);
}

}  // namespace veltrisko
