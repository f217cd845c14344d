#pragma once

// Files and folders as the rest of the program reaches them: whole-file
// reads of regular files with a size cap, the one atomic replacement of a
// file's content, the single-step operations of the bridge's file methods
// (delete, copy, move, one folder level), what a path names, and files read
// piece by piece or written as their content streams in (archives).
//
// Read-only has the Windows meaning here: a file without any write bit.
// Operations that take `keep_read_only` refuse to replace or delete such a
// file themselves, by its mode bits, so the rule holds when the program runs
// as root, for whom the kernel would allow it.
//
// Paths are UTF-8 bytes as the kernel takes them. Called on: any thread.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"

namespace veltrisko {

// What readFile() takes unless told otherwise.
inline constexpr uint64_t kDefaultMaxReadBytes = uint64_t{64} << 20;

// The whole content of the regular file at `path` (a link is followed).
// kNotFound when nothing is there; kInvalidArgument for a folder, device,
// FIFO or socket (opened without waiting for a writer, never read); kIoError
// when the file holds more than `max_bytes` or cannot be read.
Result<std::string> readFile(const std::string& path, uint64_t max_bytes = kDefaultMaxReadBytes);

struct WriteOptions {
  // The mode of a file that does not exist yet; unset: 0666 less the umask.
  std::optional<mode_t> mode;
  // With `mode` set: the file gets that mode even when it exists already,
  // instead of keeping its own (a key file never keeps a wider mode).
  bool mode_always = false;
  // An existing file without any write bit stays as it is:
  // kPermissionDenied.
  bool keep_read_only = false;
  // true: a symbolic link at the path is followed and its target replaced
  // (the link stays). false: the link itself is replaced by the new file, so
  // nothing planted there is ever written through.
  bool follow_link = true;
};

// Replaces the content of the file at `path` with `bytes` so that a crash at
// any moment leaves either the old or the new content: the bytes go to a
// temporary file with a short name in the same folder (so targets of any
// name length work), are flushed to disk, and the temporary file is renamed
// over the target; the folder is flushed too. An existing file keeps its mode
// and, when the caller may set them, its owner and group. Fails without
// touching the target when the folder is missing or the path names a folder.
Status writeFileAtomically(const std::string& path, std::string_view bytes,
                           const WriteOptions& options = {});

struct CopyOptions {
  // false: an existing target makes the copy fail (kPermissionDenied).
  bool replace = true;
  // A read-only target is never replaced (kPermissionDenied).
  bool keep_read_only = false;
};

// Copies the regular file `source` to `target` atomically, as
// writeFileAtomically() writes: an existing target keeps its mode, a new one
// takes the source's. The copy streams: no size cap.
Status copyFile(const std::string& source, const std::string& target,
                const CopyOptions& options = {});

// Deletes the file (or link) at `path`; a folder is never deleted. With
// `keep_read_only`, a read-only file stays (kPermissionDenied).
Status removeFile(const std::string& path, bool keep_read_only = false);

// Moves `from` (a file or folder) to `to` on the same file system, replacing
// an existing file at `to`; with `keep_read_only` a read-only file there
// stays (kPermissionDenied). No copy across file systems.
Status movePath(const std::string& from, const std::string& to, bool keep_read_only = false);

// Creates one folder level with `mode` (less the umask); fails when the path
// exists in any form or its parent is missing.
Status createFolder(const std::string& path, mode_t mode = 0777);

// Creates the folder and every missing parent with the given mode; ok when it
// already exists as a folder.
Status createDirectories(const std::string& path, mode_t mode);

// Creates a new empty file, mode 0600, named `prefix`, six random letters
// or digits and `suffix` in `folder`; its path.
Result<std::string> createUniqueFile(const std::string& folder, std::string_view prefix,
                                     std::string_view suffix);

// What a path names.
enum class FileKind { kRegular, kFolder, kLink, kOther };
struct FileInfo {
  FileKind kind = FileKind::kOther;
  mode_t mode = 0;  // the permission bits
  uint64_t size = 0;
};
// What is at `path`; a link itself unless `follow_link`. kNotFound when
// nothing is there.
Result<FileInfo> fileInfo(const std::string& path, bool follow_link = false);

// Whether anything is at `path`: a dangling link counts, unless
// `follow_link` asks for what the link points to.
bool pathExists(const std::string& path, bool follow_link = false);
// Whether `path` is a folder or a link to one.
bool isFolder(const std::string& path);
// Whether `path` is a file without any write bit (links followed).
bool isReadOnlyFile(const std::string& path);

// A regular file opened for reading at any offset, for readers that take a
// large file piece by piece (archives). The file stays open until the object
// goes. Called on: one thread at a time.
class RandomAccessFile {
 public:
  // Opens the regular file at `path` (a link is followed); the errors of
  // readFile() for anything else.
  static Result<std::unique_ptr<RandomAccessFile>> open(const std::string& path);
  ~RandomAccessFile();
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;

  // The file's size when it was opened.
  uint64_t size() const { return size_; }
  // Reads up to `size` bytes at `offset` into `buffer`: the number read,
  // fewer than asked only where the file ends.
  Result<size_t> readAt(uint64_t offset, void* buffer, size_t size) const;

 private:
  RandomAccessFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// A file written from its start as its content arrives (an unpacked item):
// created, or emptied when it exists, with mode 0666 less the umask. Not
// atomic: a failure part-way leaves what was written. Called on: one thread
// at a time.
class OutputFile {
 public:
  static Result<std::unique_ptr<OutputFile>> create(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Status append(std::string_view bytes);
  // Sets the last access and modification times (seconds since 1970 UTC).
  Status setTimes(int64_t access_time, int64_t modification_time);
  // Takes every write bit away: the file becomes read-only.
  Status removeWriteBits();

 private:
  OutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The folder part of a path: "." for a bare name, "/" for a name in the root.
std::string folderOf(std::string_view path);

}  // namespace veltrisko
