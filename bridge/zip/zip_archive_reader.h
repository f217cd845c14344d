#pragma once

// ZipArchiveReader: the program's own reader of ZIP archives. It lists the
// items of an archive from its central directory and extracts one item at a
// time, copying stored data and inflating deflated data with zlib.
//
// One reader serves one archive; it keeps the archive open until close() or
// destruction. Not thread-safe: one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/files.h"

namespace veltrisko::zip {

// File attribute bits of an item, in the system's own numbering.
inline constexpr uint32_t kZipAttrReadOnly = 0x1;
inline constexpr uint32_t kZipAttrHidden = 0x2;
inline constexpr uint32_t kZipAttrSystem = 0x4;
inline constexpr uint32_t kZipAttrDirectory = 0x10;
inline constexpr uint32_t kZipAttrArchive = 0x20;
inline constexpr uint32_t kZipAttrNormal = 0x80;

// The longest path (in bytes, without the terminating zero) the reader
// accepts for an item name or for the folder part of an extraction target.
inline constexpr size_t kZipMaxPath = 4095;

// The largest item (uncompressed) the reader extracts unless told otherwise.
inline constexpr int64_t kZipDefaultMaxItemSize = int64_t{1} << 30;

// What the reader tells about one item. For the query of item -1, `index`
// holds the number of items and every other field is zero.
struct ZipItemInfo {
  int32_t index = 0;
  // Relative path inside the archive, as stored (bytes; UTF-8 when the
  // archive says so, which is the system's own encoding on this platform).
  std::string name;
  uint32_t attributes = 0;
  // Seconds since 1970-01-01 00:00 UTC.
  int64_t access_time = 0;
  int64_t creation_time = 0;
  int64_t modification_time = 0;
  int32_t compressed_size = 0;
  int32_t uncompressed_size = 0;

  bool isDirectory() const { return (attributes & kZipAttrDirectory) != 0; }
  bool isReadOnly() const { return (attributes & kZipAttrReadOnly) != 0; }
};

// The attributes of an item from its 32-bit external-attributes word.
uint32_t zipAttributesFromExternal(uint32_t external);

// An MS-DOS date and time (local time) as seconds since 1970 UTC.
int64_t zipDosTimeToUnix(uint16_t dos_date, uint16_t dos_time);

class ZipArchiveReader {
 public:
  struct Options {
    // Items that declare a larger uncompressed size are not extracted.
    int64_t max_item_size = kZipDefaultMaxItemSize;
  };

  // Opens the archive and reads its central directory. Remembers the current
  // directory, below which relative extraction targets are placed.
  static Result<std::unique_ptr<ZipArchiveReader>> open(const std::string& path, Options options);
  static Result<std::unique_ptr<ZipArchiveReader>> open(const std::string& path) {
    return open(path, Options{});
  }

  ~ZipArchiveReader();
  ZipArchiveReader(const ZipArchiveReader&) = delete;
  ZipArchiveReader& operator=(const ZipArchiveReader&) = delete;

  int itemCount() const { return static_cast<int>(entries_.size()); }

  // The record of item `index` (0-based), or with index -1 the item count.
  Result<ZipItemInfo> itemInfo(int index);

  // Writes item `index` to the file `target_path`, created or replaced.
  // When the folder part of a relative target holds no ".." component, its
  // missing folders are created below the directory remembered at open; an
  // absolute target gets no folders created. On success the file gets the
  // item's access and modification times and, for a read-only item, loses
  // its write permissions. A failure part-way leaves the partial file.
  Status extract(int index, const std::string& target_path);

  // Closes the archive; later calls fail. Safe to call twice.
  void close();

 private:
  struct Entry {
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t local_offset = 0;
    uint32_t external_attributes = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    std::string name;
    std::string central_extra;
  };

  ZipArchiveReader(std::unique_ptr<RandomAccessFile> file, std::string cwd, Options options)
      : file_(std::move(file)),
        file_size_(file_->size()),
        cwd_(std::move(cwd)),
        options_(options) {}

  Status readCentralDirectory();
  Status readAt(uint64_t offset, void* buffer, size_t size) const;
  Result<uint64_t> dataOffset(const Entry& entry, std::string* local_extra) const;
  Status copyData(const Entry& entry, uint64_t offset, OutputFile& out) const;
  Status inflateData(const Entry& entry, uint64_t offset, OutputFile& out) const;

  std::unique_ptr<RandomAccessFile> file_;
  uint64_t file_size_ = 0;
  std::string cwd_;
  Options options_;
  std::vector<Entry> entries_;
  // The record asked for last, returned again for the same index.
  int cached_index_ = -2;
  ZipItemInfo cached_info_;
};

}  // namespace veltrisko::zip
