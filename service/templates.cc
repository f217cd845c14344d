/*
 * Fills "@NAME@" markers in one left-to-right pass, copying text between markers unchanged and
 * appending the given values without searching them for further markers.
 */
#include "service/templates.h"

#include <algorithm>

namespace veltrisko::service {

std::string fillTemplate(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find('@', at);
    size_t close = open == std::string_view::npos ? open : text.find('@', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view name = text.substr(open + 1, close - open - 1);
    const std::string_view* value = nullptr;
    for (const auto& v : values)
      if (v.first == name) value = &v.second;
    // Example: with only NAME given, "a@b@NAME@" first finds "@b@"; since "b" is unknown, "a@b" is
    // copied and the search resumes at the second "@", where "@NAME@" is then replaced.
    if (!value) {  // not a marker: keep the first "@" and look on from the second
      out.append(text.substr(at, close - at));
      at = close;
      continue;
    }
    out.append(text.substr(at, open - at));
    out.append(*value);
    at = close + 1;
  }
  // Copies the rest unchanged, including an "@" that has no closing partner.
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

}  // namespace veltrisko::service
