#pragma once

// Folders and files for tests: the one temporary folder and the plain
// whole-file helpers that tests use to set up and check what the code under
// test reads and writes.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace veltrisko {

// The whole content of the file at `path`; "" when it cannot be read.
inline std::string readTestFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` to the file at `path`, replacing it.
inline void writeTestFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The permission bits of what `path` names (a link is followed); 0 when
// nothing is there.
inline mode_t testFileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes. Each object has its own, so tests that run
// at the same time never meet in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrisko-test-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder's path as text.
  std::string str() const { return path_.string(); }
  // The path of `name` inside the folder.
  std::string file(std::string_view name) const { return (path_ / std::string(name)).string(); }

  // Writes `bytes` to the file `name` inside the folder, replacing it.
  void write(std::string_view name, std::string_view bytes) const {
    writeTestFile(path_ / std::string(name), bytes);
  }
  // The content of the file `name` inside the folder.
  std::string read(std::string_view name) const { return readTestFile(path_ / std::string(name)); }

 private:
  std::filesystem::path path_;
};

}  // namespace veltrisko
