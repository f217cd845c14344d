#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/status.h"

namespace veltrisko {

// The user's exception list file, in the program's folder.
inline constexpr std::string_view kWhiteListFile = "white_list_antibanner.txt";

// The user's exception list: host names as written in the file.
//
// Immutable once loaded; shared read-only between threads.
class WhiteList {
 public:
  WhiteList() = default;

  void insert(std::string host) { hosts_.insert(std::move(host)); }
  size_t size() const { return hosts_.size(); }
  bool contains(std::string_view host) const { return hosts_.find(host) != hosts_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> hosts_;
};

// Reads `folder`/white_list_antibanner.txt into `out` (emptied first): one
// host per line, lines ending in LF or CR LF, lines of 3 bytes or fewer
// ignored, the others taken as they are. A missing file leaves `out` empty
// and answers kNotFound.
Status loadWhiteList(const std::filesystem::path& folder, WhiteList& out);

// The same for the list file at `path`.
Status loadWhiteListFile(const std::string& path, WhiteList& out);

// Whether the host is exempt: it is listed, or its last two labels are (so a
// two-label entry exempts every host below it, a three-label entry only itself).
bool isWhitelistedHost(const WhiteList& list, std::string_view host);

// isWhitelistedHost for the host-name part of a url; false when the url does
// not parse.
bool isWhitelistedUrl(const WhiteList& list, std::string_view url);

}  // namespace veltrisko
