/*
 * Reads ZIP archives that are neither ZIP64 nor split across parts. open locates the
 * end-of-central-directory record and parses every central header into entries_. itemInfo turns
 * one entry into a ZipItemInfo, merging the DOS time with extended-timestamp fields from the
 * central and local headers, and caches the last result. extract checks the entry, creates missing
 * folders for relative targets, then copies stored data or inflates deflated data while checking
 * sizes and CRC-32. Every file read goes through readAt, which refuses ranges past the file size
 * measured at open.
 */
#include "bridge/zip/zip_archive_reader.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <string_view>

#include "platform/paths.h"

namespace veltrisko::zip {
namespace {

constexpr uint32_t kEndOfCentralDirSignature = 0x06054b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
// These are the fixed parts of the three records; the variable-length name, extra and comment
// fields follow them.
constexpr size_t kEndOfCentralDirSize = 22;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
// The archive comment length is a 16-bit field, so the end record always lies within the last 22 +
// 65535 bytes.
constexpr size_t kMaxCommentSize = 0xFFFF;
constexpr uint16_t kExtendedTimestampTag = 0x5455;  // "UT"
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kFlagEncrypted = 0x1;
// Data are read, inflated and written in pieces of this size.
constexpr size_t kChunkSize = 16384;

// ZIP fields are little-endian; for example, the bytes 50 4b 05 06 read as 0x06054b50.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Applies an extended-timestamp extra field found in `extra` (a sequence of
// tag, size, data blocks). The flag byte announces which times follow, in the
// order modification, access, creation; only times wholly inside the field
// are taken (the central directory's copy usually carries the first alone).
void applyExtendedTimestamp(const std::string& extra, ZipItemInfo& info) {
  const auto* p = reinterpret_cast<const uint8_t*>(extra.data());
  size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    uint16_t tag = le16(p + pos);
    uint16_t size = le16(p + pos + 2);
    pos += 4;
    // A block that claims more bytes than remain ends the scan. pos is at most extra.size() here,
    // so the subtraction cannot wrap.
    if (size > extra.size() - pos) return;
    if (tag == kExtendedTimestampTag && size >= 1) {
      const uint8_t* field = p + pos;
      uint8_t flags = field[0];
      size_t at = 1;
      int64_t* targets[3] = {&info.modification_time, &info.access_time, &info.creation_time};
      for (int bit = 0; bit < 3; ++bit) {
        if (!(flags & (1u << bit))) continue;
        // For example, flags 0x3 with size 9 yield the modification and access times from bytes
        // 1-4 and 5-8, while size 5 yields only the first. Each value is signed 32-bit, so the
        // cast keeps times before 1970 negative.
        if (at + 4 > size) break;
        *targets[bit] = static_cast<int32_t>(le32(field + at));
        at += 4;
      }
    }
    pos += size;
  }
}

// Whether one of the slash-separated components of `path` is "..".
bool hasParentComponent(const std::string& path) {
  size_t start = 0;
  // Using <= also visits a trailing empty component. Only a whole component equal to ".." matches,
  // so "a/..b" gives false while "x/../y" and "a/.." give true.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string_view bytesOf(const std::vector<uint8_t>& buffer, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(buffer.data()), size);
}

}  // namespace

uint32_t zipAttributesFromExternal(uint32_t e) {
  uint32_t attributes = kZipAttrNormal;
  // The low byte holds DOS attribute bits and the upper 16 bits hold a Unix mode when one was
  // written. The directory bit of either marks a directory.
  if ((e & (1u << 30)) || (e & (1u << 4))) attributes = kZipAttrDirectory | kZipAttrNormal;
  if (e & (1u << 5)) attributes |= kZipAttrArchive;
  if (e & (1u << 1)) attributes |= kZipAttrHidden;
  if (e & (1u << 2)) attributes |= kZipAttrSystem;
  // Bit 23 is the owner-write bit of the Unix mode. An item without it, including one whose upper
  // half is zero, therefore counts as read-only, as does one with the DOS read-only bit.
  if ((e & 1u) || !(e & (1u << 23))) attributes |= kZipAttrReadOnly;
  return attributes;
}

int64_t zipDosTimeToUnix(uint16_t dos_date, uint16_t dos_time) {
  std::tm tm{};
  // DOS years count from 1980 and tm years from 1900, hence the +80. DOS months are 1-based, and
  // seconds are stored halved.
  tm.tm_year = ((dos_date >> 9) & 0x7F) + 80;
  tm.tm_mon = ((dos_date >> 5) & 0x0F) - 1;
  tm.tm_mday = dos_date & 0x1F;
  tm.tm_hour = (dos_time >> 11) & 0x1F;
  tm.tm_min = (dos_time >> 5) & 0x3F;
  // For example, dos_time (13<<11)|(25<<5)|15 gives 13:25:30.
  tm.tm_sec = (dos_time & 0x1F) * 2;
  // The DOS fields are local time, and -1 lets mktime decide whether daylight saving applies.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

Result<std::unique_ptr<ZipArchiveReader>> ZipArchiveReader::open(const std::string& path,
                                                                 Options options) {
  // A failing current-folder query does not fail open; cwd_ is then empty.
  Result<std::string> cwd = currentFolder();
  Result<std::unique_ptr<RandomAccessFile>> file = RandomAccessFile::open(path);
  if (!file) return file.status();
  std::unique_ptr<ZipArchiveReader> reader(new ZipArchiveReader(
      std::move(*file), cwd.isOk() ? std::move(*cwd) : std::string(), options));
  Status status = reader->readCentralDirectory();
  if (!status) return status;
  return reader;
}

ZipArchiveReader::~ZipArchiveReader() { close(); }

void ZipArchiveReader::close() {
  file_.reset();
  entries_.clear();
  // The value is -2 rather than -1 because -1 is a valid query (the item count) and must not hit
  // the cache.
  cached_index_ = -2;
}

Status ZipArchiveReader::readAt(uint64_t offset, void* buffer, size_t size) const {
  if (!file_) return Status::unavailable("archive is closed");
  // Written as two comparisons so that offset + size cannot overflow.
  if (offset > file_size_ || size > file_size_ - offset)
    return Status::corrupt("read beyond the end of the archive");
  Result<size_t> n = file_->readAt(offset, buffer, size);
  if (!n) return n.status();
  if (*n < size) return Status::corrupt("archive ends early");
  return Status::ok();
}

Status ZipArchiveReader::readCentralDirectory() {
  if (file_size_ < kEndOfCentralDirSize) return Status::corrupt("too small for a ZIP archive");
  // At most 22 + 65535 bytes, and the whole file when it is smaller.
  size_t tail_size =
      static_cast<size_t>(std::min<uint64_t>(file_size_, kEndOfCentralDirSize + kMaxCommentSize));
  uint64_t tail_offset = file_size_ - tail_size;
  std::vector<uint8_t> tail(tail_size);
  Status status = readAt(tail_offset, tail.data(), tail.size());
  if (!status) return status;

  // The end record is the last signature whose comment fits in the file.
  const uint8_t* end_record = nullptr;
  // Scans backwards from the last start where 22 bytes fit (i = 78 for a 100-byte tail). The first
  // signature whose stated comment length reaches no further than the file end is taken.
  for (size_t i = tail_size - kEndOfCentralDirSize + 1; i-- > 0;) {
    const uint8_t* p = tail.data() + i;
    if (le32(p) != kEndOfCentralDirSignature) continue;
    if (i + kEndOfCentralDirSize + le16(p + 20) > tail_size) continue;
    end_record = p;
    break;
  }
  if (end_record == nullptr) return Status::corrupt("no end of central directory record");
  uint64_t end_offset = tail_offset + static_cast<uint64_t>(end_record - tail.data());

  uint16_t disk = le16(end_record + 4);
  uint16_t cd_disk = le16(end_record + 6);
  uint16_t entries_on_disk = le16(end_record + 8);
  uint16_t entry_count = le16(end_record + 10);
  uint32_t cd_size = le32(end_record + 12);
  uint32_t cd_offset = le32(end_record + 16);
  // The fields at offsets 4 to 10 hold disk numbers and entry counts; any disk other than 0 means
  // a split archive.
  if (disk != 0 || cd_disk != 0 || entries_on_disk != entry_count)
    return Status::invalidArgument("multi-part archives are not supported");
  // All-ones values in these fields mean the real value sits in a ZIP64 record, which this reader
  // does not read.
  if (entry_count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF)
    return Status::invalidArgument("ZIP64 archives are not supported");
  // The directory must end before the end record. The 64-bit sum cannot overflow.
  if (uint64_t{cd_offset} + cd_size > end_offset)
    return Status::corrupt("central directory lies outside the archive");

  std::vector<uint8_t> cd(cd_size);
  status = readAt(cd_offset, cd.data(), cd.size());
  if (!status) return status;

  entries_.clear();
  entries_.reserve(entry_count);
  size_t pos = 0;
  for (uint16_t i = 0; i < entry_count; ++i) {
    // pos never exceeds cd.size(), so the subtraction for the remaining bytes cannot wrap.
    if (cd.size() - pos < kCentralHeaderSize) return Status::corrupt("central directory truncated");
    const uint8_t* h = cd.data() + pos;
    if (le32(h) != kCentralHeaderSignature) return Status::corrupt("bad central header signature");
    Entry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.dos_time = le16(h + 12);
    e.dos_date = le16(h + 14);
    e.crc = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    size_t name_size = le16(h + 28);
    size_t extra_size = le16(h + 30);
    size_t comment_size = le16(h + 32);
    e.external_attributes = le32(h + 38);
    e.local_offset = le32(h + 42);
    // Each header is 46 fixed bytes followed by its name, extra field and comment. The comment is
    // skipped.
    size_t record_size = kCentralHeaderSize + name_size + extra_size + comment_size;
    if (cd.size() - pos < record_size) return Status::corrupt("central directory truncated");
    e.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_size);
    e.central_extra.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize + name_size),
                           extra_size);
    entries_.push_back(std::move(e));
    pos += record_size;
  }
  return Status::ok();
}

Result<uint64_t> ZipArchiveReader::dataOffset(const Entry& entry, std::string* local_extra) const {
  uint8_t h[kLocalHeaderSize];
  Status status = readAt(entry.local_offset, h, sizeof h);
  if (!status) return status;
  if (le32(h) != kLocalHeaderSignature) return Status::corrupt("bad local header signature");
  uint64_t name_size = le16(h + 26);
  uint64_t extra_size = le16(h + 28);
  // The local header carries its own name and extra lengths, which may differ from the central
  // ones, so the data start is computed from the local values.
  uint64_t offset = uint64_t{entry.local_offset} + kLocalHeaderSize + name_size + extra_size;
  if (offset > file_size_) return Status::corrupt("local header runs past the archive");
  if (local_extra != nullptr) {
    local_extra->resize(extra_size);
    // The extra field ends where the data begin, hence offset - extra_size.
    status = readAt(offset - extra_size, local_extra->data(), local_extra->size());
    if (!status) return status;
  }
  return offset;
}

Result<ZipItemInfo> ZipArchiveReader::itemInfo(int index) {
  if (!file_) return Status::unavailable("archive is closed");
  // Item -1 is the count query, and it succeeds even for an empty archive.
  if (index == -1) {
    ZipItemInfo count;
    count.index = itemCount();
    return count;
  }
  if (index < 0 || index >= itemCount()) return Status::notFound("no such item");
  // extract calls itemInfo as well, so the cache spares a second read of the local header for the
  // same item.
  if (index == cached_index_) return cached_info_;

  const Entry& e = entries_[index];
  if (e.name.size() > kZipMaxPath) return Status::invalidArgument("item name too long");
  ZipItemInfo info;
  info.index = index;
  info.name = e.name;
  info.attributes = zipAttributesFromExternal(e.external_attributes);
  int64_t dos = zipDosTimeToUnix(e.dos_date, e.dos_time);
  info.access_time = info.creation_time = info.modification_time = dos;
  // The central copy of the extended timestamp often holds the modification
  // time alone; the local copy, when readable, holds all announced times.
  applyExtendedTimestamp(e.central_extra, info);
  std::string local_extra;
  // A local header that cannot be read is not an error here; the central times stand.
  if (dataOffset(e, &local_extra).isOk()) applyExtendedTimestamp(local_extra, info);
  // Sizes of 2 GiB or more become negative in the int32 fields, and extract refuses those.
  info.compressed_size = static_cast<int32_t>(e.compressed_size);
  info.uncompressed_size = static_cast<int32_t>(e.uncompressed_size);

  cached_index_ = index;
  cached_info_ = info;
  return info;
}

Status ZipArchiveReader::copyData(const Entry& entry, uint64_t offset, OutputFile& out) const {
  // Stored data are not compressed, so the two sizes must agree.
  if (entry.compressed_size != entry.uncompressed_size)
    return Status::corrupt("stored item sizes differ");
  std::vector<uint8_t> buffer(kChunkSize);
  uint32_t crc = crc32(0, nullptr, 0);
  uint64_t remaining = entry.compressed_size;
  while (remaining > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, kChunkSize));
    Status status = readAt(offset, buffer.data(), n);
    if (!status) return status;
    crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
    status = out.append(bytesOf(buffer, n));
    if (!status) return status;
    offset += n;
    remaining -= n;
  }
  // The CRC is checked only after all bytes are written, so a mismatch still leaves the written
  // file behind.
  if (crc != entry.crc) return Status::corrupt("CRC mismatch");
  return Status::ok();
}

Status ZipArchiveReader::inflateData(const Entry& entry, uint64_t offset,
                                     OutputFile& output) const {
  z_stream zs{};
  // Negative window bits select raw deflate, because ZIP data carry no zlib header or trailer.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Status::internal("inflateInit2 failed");
  struct InflateEnd {
    z_stream* zs;
    ~InflateEnd() { inflateEnd(zs); }
  } inflate_end{&zs};

  std::vector<uint8_t> in(kChunkSize);
  std::vector<uint8_t> out(kChunkSize);
  uint64_t remaining_in = entry.compressed_size;
  uint64_t total_out = 0;
  uint32_t crc = crc32(0, nullptr, 0);
  int ret = Z_OK;
  // Every round either takes input, which is finite, or produces output,
  // which may not pass the declared size; so the loop ends.
  while (ret != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      // The input ran out before the stream's end marker.
      if (remaining_in == 0) return Status::corrupt("deflated data end early");
      size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_in, kChunkSize));
      Status status = readAt(offset, in.data(), n);
      if (!status) return status;
      offset += n;
      remaining_in -= n;
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    ret = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress this round and is not fatal. The next round refills the
    // input, or the input runs out.
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR)
      return Status::corrupt("deflated data are damaged");
    size_t produced = out.size() - zs.avail_out;
    // total_out never exceeds the declared size, so this subtraction cannot wrap. Output past the
    // declared size is refused before it is written.
    if (produced > entry.uncompressed_size - total_out)
      return Status::corrupt("item inflates beyond its declared size");
    crc = crc32(crc, out.data(), static_cast<uInt>(produced));
    Status status = output.append(bytesOf(out, produced));
    if (!status) return status;
    total_out += produced;
  }
  if (total_out != entry.uncompressed_size)
    return Status::corrupt("item inflates short of its declared size");
  if (crc != entry.crc) return Status::corrupt("CRC mismatch");
  return Status::ok();
}

Status ZipArchiveReader::extract(int index, const std::string& target_path) {
  Result<ZipItemInfo> info = itemInfo(index);
  if (!info) return info.status();
  // itemInfo succeeds for -1 by returning the count, so this check rejects -1 before entries_ is
  // indexed.
  if (index < 0) return Status::invalidArgument("no such item");
  const Entry& e = entries_[index];

  if (e.flags & kFlagEncrypted) return Status::invalidArgument("encrypted items are not supported");
  if (e.method != kMethodStored && e.method != kMethodDeflated)
    return Status::invalidArgument("unsupported compression method");
  if (info->compressed_size < 0 || info->uncompressed_size < 0)
    return Status::invalidArgument("item larger than 2 GiB");
  if (info->uncompressed_size > options_.max_item_size)
    return Status::invalidArgument("item larger than the allowed size");
  Result<uint64_t> data_offset = dataOffset(e, nullptr);
  if (!data_offset) return data_offset.status();
  // dataOffset already ensures the offset lies within the file, so this subtraction cannot wrap.
  if (e.compressed_size > file_size_ - *data_offset)
    return Status::corrupt("item data run past the archive");

  size_t slash = target_path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : target_path.substr(0, slash);
  if (folder.size() > kZipMaxPath) return Status::invalidArgument("target folder path too long");
  // A target not starting with '/' is placed below the directory remembered at open.
  bool relative = target_path.empty() || target_path[0] != '/';
  std::string full_path = relative ? cwd_ + "/" + target_path : target_path;
  // Folders are made only for relative targets whose folder part has no ".." component. For
  // example, "a/b/f.txt" makes cwd_/a and then cwd_/a/b.
  if (relative && !folder.empty() && !hasParentComponent(folder)) {
    // One level at a time, so every missing folder on the way is made.
    std::string made = cwd_;
    size_t start = 0;
    while (start < folder.size()) {
      size_t end = folder.find('/', start);
      if (end == std::string::npos) end = folder.size();
      // Empty components from doubled slashes are skipped.
      if (end > start) {
        made += "/" + folder.substr(start, end - start);
        (void)createFolder(made);  // an existing folder is fine; creating the file reports the rest
      }
      start = end + 1;
    }
  }

  if (info->isDirectory()) {
    Status made = createFolder(full_path);
    // Something there already counts as the folder, as it always has.
    if (!made && !pathExists(full_path)) return made;
    return Status::ok();
  }

  Result<std::unique_ptr<OutputFile>> out = OutputFile::create(full_path);
  if (!out) return out.status();
  Status status = e.method == kMethodStored ? copyData(e, *data_offset, **out)
                                            : inflateData(e, *data_offset, **out);
  if (!status) return status;

  // The creation time has no counterpart that a program may set here.
  status = (*out)->setTimes(info->access_time, info->modification_time);
  if (!status) return status;
  // Only items marked read-only lose their write bits, and the status of that step becomes
  // extract's result.
  if (info->isReadOnly()) return (*out)->removeWriteBits();
  return Status::ok();
}

}  // namespace veltrisko::zip
