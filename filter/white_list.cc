/*
 * Loads the user's exception list into a WhiteList and answers whether a host or url is exempt.
 * Loading always starts from an empty list. A host is matched whole and then by its last two
 * labels only.
 */
#include "filter/white_list.h"

#include <string_view>

#include "filter/request_info.h"
#include "platform/files.h"

namespace veltrisko {

Status loadWhiteList(const std::filesystem::path& folder, WhiteList& out) {
  return loadWhiteListFile((folder / std::string(kWhiteListFile)).string(), out);
}

Status loadWhiteListFile(const std::string& path, WhiteList& out) {
  out = WhiteList();
  Result<std::string> bytes = readFile(path);
  if (!bytes) return bytes.status();
  std::string_view text = *bytes;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // When no newline is left, end is npos and the whole rest is dropped, so a last line without a
    // line end is still read and the loop then stops.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 3) out.insert(std::string(line));
  }
  return Status::ok();
}

bool isWhitelistedHost(const WhiteList& list, std::string_view host) {
  if (list.contains(host)) return true;
  size_t last = host.rfind('.');
  if (last == std::string_view::npos || last == 0) return false;
  // Searching from last - 1 skips the final dot, and the last == 0 test above keeps that from
  // wrapping around: for "a.b.site.org", last is 8, second is 3, and "site.org" is looked up.
  size_t second = host.rfind('.', last - 1);
  if (second == std::string_view::npos) return false;
  return list.contains(host.substr(second + 1));
}

bool isWhitelistedUrl(const WhiteList& list, std::string_view url) {
  std::string_view host = urlHostName(url);
  return !host.empty() && isWhitelistedHost(list, host);
}

}  // namespace veltrisko
