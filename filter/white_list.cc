#include "filter/white_list.h"

#include <fstream>

#include "filter/request_info.h"

namespace veltrisko {

Status loadWhiteList(const std::filesystem::path& folder, WhiteList& out) {
  out = WhiteList();
  const std::filesystem::path path = folder / std::string(kWhiteListFile);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::notFound("cannot open " + path.string());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 3) out.insert(std::move(line));
  }
  if (in.bad()) return Status::ioError("cannot read " + path.string());
  return Status::ok();
}

bool isWhitelistedHost(const WhiteList& list, std::string_view host) {
  if (list.contains(host)) return true;
  size_t last = host.rfind('.');
  if (last == std::string_view::npos || last == 0) return false;
  size_t second = host.rfind('.', last - 1);
  if (second == std::string_view::npos) return false;
  return list.contains(host.substr(second + 1));
}

bool isWhitelistedUrl(const WhiteList& list, std::string_view url) {
  std::string_view host = urlHostName(url);
  return !host.empty() && isWhitelistedHost(list, host);
}

}  // namespace veltrisko
