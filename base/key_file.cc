/*
 * Reads and rewrites "key=value" lines inside "[group]" sections. Every line keeps its own break,
 * so untouched lines are copied byte for byte. keyFileValue returns the first match in the group.
 * setKeyFileValue rebuilds the text: it replaces the first match, drops later ones, and tracks
 * where the group's last non-blank line ends, so a new key can be inserted there or appended under
 * a new header.
 */
#include "base/key_file.h"

#include <vector>

namespace veltrisko {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Trailing carriage returns are trimmed as well, so CRLF files compare like LF ones.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The lines of the text, each with its line break (the last may lack one).
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // npos marks a last line without a break, which is taken whole.
    size_t take = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(0, take));
    text.remove_prefix(take);
  }
  return out;
}

// "[name]" lines start a group.
std::optional<std::string_view> groupName(std::string_view line) {
  line = trimmed(line.substr(0, line.find('\n')));
  // Only the brackets are stripped: "[ a ]" names the group " a ".
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  return line.substr(1, line.size() - 2);
}

std::optional<std::string_view> valueOf(std::string_view line, std::string_view key) {
  line = line.substr(0, line.find('\n'));
  size_t eq = line.find('=');
  // The key is compared after trimming, so " ProxyType = 1 " matches ProxyType and yields "1".
  if (eq == std::string_view::npos || trimmed(line.substr(0, eq)) != key) return std::nullopt;
  std::string_view t = trimmed(line.substr(0, eq));
  if (t.empty() || t.front() == '#') return std::nullopt;
  return trimmed(line.substr(eq + 1));
}

}  // namespace

std::optional<std::string> keyFileValue(std::string_view text, std::string_view group,
                                        std::string_view key) {
  bool inside = false;
  for (std::string_view line : lines(text)) {
    if (std::optional<std::string_view> name = groupName(line)) {
      // Groups may repeat: each header with the name turns matching on again, and any other header
      // turns it off.
      inside = *name == group;
      continue;
    }
    if (!inside) continue;
    if (std::optional<std::string_view> v = valueOf(line, key)) return std::string(*v);
  }
  return std::nullopt;
}

std::string setKeyFileValue(std::string_view text, std::string_view group, std::string_view key,
                            std::optional<std::string_view> value) {
  const std::string new_line =
      value ? std::string(key) + "=" + std::string(*value) + "\n" : std::string();
  std::vector<std::string_view> all = lines(text);
  std::string out;
  bool inside = false;
  bool found_group = false;
  bool written = false;
  // Where the group's last non-blank line ends in `out`, for a new key.
  size_t group_end = std::string::npos;
  for (std::string_view line : all) {
    if (std::optional<std::string_view> name = groupName(line)) {
      inside = *name == group;
      found_group = found_group || inside;
      // When the group is left without the key having been seen, the new line goes right after the
      // group's last non-blank line, ahead of blank lines before the next header.
      if (!inside && group_end != std::string::npos && !written && value) {
        out.insert(group_end, new_line);
        written = true;
      }
      out.append(line);
      // Lines counted in the group get a break when the text ends without one, so an insertion
      // never joins two lines.
      if (line.back() != '\n') out += '\n';
      if (inside) group_end = out.size();
      continue;
    }
    // A matching line is never copied. The first is replaced by the new line and later ones are
    // dropped; when value is nothing, every copy is removed.
    if (inside && valueOf(line, key)) {
      if (!written && value) out += new_line;
      written = true;
      continue;
    }
    out.append(line);
    if (inside && !trimmed(line.substr(0, line.find('\n'))).empty()) {
      if (line.back() != '\n') out += '\n';
      group_end = out.size();
    }
  }
  if (!value || written) return out;
  if (found_group) {
    out.insert(group_end, new_line);
    return out;
  }
  // A missing group goes at the end after one blank line: "[General]\na=b" becomes
  // "[General]\na=b\n\n[Proxy Settings]\nProxyType=1\n".
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!out.empty()) out += '\n';
  return out + "[" + std::string(group) + "]\n" + new_line;
}

}  // namespace veltrisko
