// The ZIP reader on any bytes: the central directory is read, every item is
// described, and every item is extracted (stored data copied, deflated data
// inflated) into a private folder, with a small size cap so that a bomb costs
// little. Nothing may crash, and what is written never exceeds the cap.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bridge/zip/zip_archive_reader.h"

using namespace veltrisko;

namespace {

constexpr int64_t kMaxItemSize = 1 << 20;

// A folder of this process for the extracted files, removed at exit.
class OutputFolder {
 public:
  OutputFolder() {
    std::string pattern = "/tmp/vt-fuzz-zip-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~OutputFolder() {
    if (path_.empty()) return;
    const std::string item = path_ + "/item";
    ::chmod(item.c_str(), 0600);
    ::unlink(item.c_str());
    ::rmdir(item.c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const OutputFolder output;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The archive lives in memory; the reader opens it by path.
  int fd = memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto reader = zip::ZipArchiveReader::open(path, {.max_item_size = kMaxItemSize});
  if (reader.isOk() && !output.path().empty()) {
    Result<zip::ZipItemInfo> count = (*reader)->itemInfo(-1);
    if (!count.isOk() || count->index != (*reader)->itemCount()) abort();
    const std::string out = output.path() + "/item";
    for (int i = 0; i < count->index && i < 64; ++i) {
      Result<zip::ZipItemInfo> info = (*reader)->itemInfo(i);
      if (!info.isOk()) continue;
      ::chmod(out.c_str(), 0600);
      ::unlink(out.c_str());
      ::rmdir(out.c_str());
      if ((*reader)->extract(i, out).isOk() && !info->isDirectory()) {
        struct stat st {};
        if (::stat(out.c_str(), &st) != 0 || st.st_size > kMaxItemSize) abort();
      }
    }
    (void)(*reader)->itemInfo(count->index);  // one past the end
    (*reader)->close();
  }
  close(fd);
  return 0;
}
