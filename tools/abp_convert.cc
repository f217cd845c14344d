#include "tools/abp_convert.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>

#include "base/text.h"

namespace veltrisko {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Cosmetic rules put a separator of the form "#", optional "@", optional one of "?$%", "#"
// between their domains and their selector or script.
bool isElementHiding(std::string_view s) {
  for (std::size_t i = s.find('#'); i != std::string_view::npos; i = s.find('#', i + 1)) {
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '@') ++j;
    while (j < s.size() && (s[j] == '?' || s[j] == '$' || s[j] == '%')) ++j;
    if (j < s.size() && s[j] == '#') return true;
  }
  return false;
}

bool isPrintableNoSpace(std::string_view s) {
  for (char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

bool isRegexPattern(std::string_view pattern) {
  return pattern.size() >= 3 && pattern.front() == '/' && pattern.back() == '/';
}

AbpLine skip(SkipReason reason, std::string option = {}) {
  AbpLine out;
  out.reason = reason;
  out.option = std::move(option);
  return out;
}

// Checks and lower-cases the entries of a "domain=" value; false when one of them is empty,
// a wildcard ("example.*") or a regular expression, which the rule language cannot express.
bool convertDomains(std::string_view value, std::string& out) {
  if (value.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t bar = value.find('|', start);
    std::string_view entry =
        value.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    std::string_view name = entry;
    if (!name.empty() && name.front() == '~') name.remove_prefix(1);
    if (name.empty()) return false;
    for (char c : name) {
      char l = asciiLower(c);
      bool ok =
          (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '.' || l == '-' || l == '_';
      if (!ok) return false;
    }
    if (!out.empty()) out += '|';
    out += asciiLowered(entry);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return true;
}

// Removes the "badfilter" option from a rule's text; empty when the rule has none.
std::string withoutBadFilter(std::string_view line) {
  std::size_t dollar = line.rfind('$');
  if (dollar == std::string_view::npos) return {};
  std::string_view options = line.substr(dollar + 1);
  std::string kept;
  bool found = false;
  std::size_t start = 0;
  while (start <= options.size()) {
    std::size_t comma = options.find(',', start);
    std::size_t end = comma == std::string_view::npos ? options.size() : comma;
    std::string_view option = options.substr(start, end - start);
    if (equalsIgnoreAsciiCase(option, "badfilter")) {
      found = true;
    } else {
      if (!kept.empty()) kept += ',';
      kept += option;
    }
    start = end + 1;
  }
  if (!found) return {};
  std::string rule(line.substr(0, dollar));
  if (!kept.empty()) rule += "$" + kept;
  return rule;
}

}  // namespace

std::string_view skipReasonName(SkipReason reason) {
  switch (reason) {
    case SkipReason::kNone:
      return "kept";
    case SkipReason::kComment:
      return "comment";
    case SkipReason::kElementHiding:
      return "element-hiding";
    case SkipReason::kException:
      return "exception";
    case SkipReason::kRegex:
      return "regex";
    case SkipReason::kHashSign:
      return "hash-sign";
    case SkipReason::kBadText:
      return "bad-text";
    case SkipReason::kTooLong:
      return "too-long";
    case SkipReason::kPipeInside:
      return "pipe-inside";
    case SkipReason::kRegexChar:
      return "regex-char";
    case SkipReason::kDollarInside:
      return "dollar-inside";
    case SkipReason::kMatchesAll:
      return "matches-all";
    case SkipReason::kOption:
      return "option";
    case SkipReason::kBadDomain:
      return "bad-domain";
    case SkipReason::kBadFilter:
      return "badfilter";
    case SkipReason::kDuplicate:
      return "duplicate";
  }
  return "unknown";
}

AbpLine convertAbpLine(std::string_view raw) {
  std::string_view line = trim(raw);
  if (line.empty() || line.front() == '!' || line.front() == '[') return skip(SkipReason::kComment);
  if (isElementHiding(line)) return skip(SkipReason::kElementHiding);
  if (line.starts_with("@@")) return skip(SkipReason::kException);
  if (line.find('#') != std::string_view::npos) return skip(SkipReason::kHashSign);
  if (!isPrintableNoSpace(line)) return skip(SkipReason::kBadText);
  if (isRegexPattern(line)) return skip(SkipReason::kRegex);

  // The options follow the last "$"; a regular expression may itself end in "$" before them.
  std::string_view pattern = line;
  std::string_view options;
  std::size_t dollar = line.rfind('$');
  if (dollar != std::string_view::npos) {
    pattern = line.substr(0, dollar);
    options = line.substr(dollar + 1);
  }
  if (isRegexPattern(pattern)) return skip(SkipReason::kRegex);

  bool third_party = false;
  bool script = false;
  bool not_script = false;
  std::string domains;
  std::size_t start = 0;
  while (!options.empty() && start <= options.size()) {
    std::size_t comma = options.find(',', start);
    std::size_t end = comma == std::string_view::npos ? options.size() : comma;
    std::string_view option = options.substr(start, end - start);
    start = end + 1;
    std::size_t eq = option.find('=');
    std::string name = asciiLowered(option.substr(0, eq));
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : option.substr(eq + 1);
    if (name == "third-party" || name == "3p") {
      third_party = true;
    } else if (name == "script") {
      script = true;
    } else if (name == "~script") {
      not_script = true;
    } else if ((name == "domain" || name == "from") && eq != std::string_view::npos) {
      if (!domains.empty()) return skip(SkipReason::kBadDomain);
      if (!convertDomains(value, domains)) return skip(SkipReason::kBadDomain);
    } else if (name == "important") {
      // Overrides exception rules, which a rule base does not have: same meaning without it.
    } else if (name == "badfilter") {
      return skip(SkipReason::kBadFilter);
    } else {
      return skip(SkipReason::kOption, name);
    }
  }
  if (script && not_script) return skip(SkipReason::kOption, "~script");

  std::string_view body = pattern;
  if (body.starts_with("||")) body.remove_prefix(2);
  if (body.starts_with("|")) body.remove_prefix(1);
  if (body.ends_with("|")) body.remove_suffix(1);
  if (body.find('|') != std::string_view::npos) return skip(SkipReason::kPipeInside);
  if (body.find('$') != std::string_view::npos) return skip(SkipReason::kDollarInside);
  if (body.find_first_of("{}\\") != std::string_view::npos) return skip(SkipReason::kRegexChar);
  if (body.find_first_not_of('*') == std::string_view::npos && domains.empty()) {
    return skip(SkipReason::kMatchesAll);
  }

  AbpLine out;
  out.record = asciiLowered(pattern);
  std::string converted;
  auto add = [&converted](std::string_view option) {
    if (!converted.empty()) converted += ',';
    converted += option;
  };
  if (third_party) add("third-party");
  if (script) add("script");
  if (not_script) add("~script");
  if (!domains.empty()) add("domain=" + domains);
  if (!converted.empty()) out.record += "$" + converted;
  if (out.record.size() > kMaxRecordLength) return skip(SkipReason::kTooLong);
  return out;
}

std::size_t AbpStats::skippedTotal() const {
  std::size_t total = 0;
  for (const auto& [label, count] : skipped) total += count;
  return total;
}

std::string AbpStats::report() const {
  std::string out = "kept " + std::to_string(kept) + "\n";
  for (const auto& [label, count] : skipped) {
    out += "skipped " + label + " " + std::to_string(count) + "\n";
  }
  return out;
}

void AbpConverter::addList(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    ++stats_.lines;
    AbpLine converted = convertAbpLine(line);
    if (converted.kept()) {
      kept_.push_back({std::string(line), std::move(converted.record)});
      continue;
    }
    if (converted.reason == SkipReason::kBadFilter) {
      std::string target = withoutBadFilter(line);
      if (!target.empty()) disabled_.insert(std::move(target));
    }
    std::string label(skipReasonName(converted.reason));
    if (converted.reason == SkipReason::kOption) label += " " + converted.option;
    ++stats_.skipped[label];
  }
}

std::vector<std::string> AbpConverter::records() const {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const Kept& k : kept_) {
    if (disabled_.count(k.line) || !seen.insert(k.record).second) continue;
    out.push_back(k.record);
  }
  return out;
}

AbpStats AbpConverter::stats() const {
  AbpStats out = stats_;
  std::unordered_set<std::string_view> seen;
  for (const Kept& k : kept_) {
    if (disabled_.count(k.line)) {
      ++out.skipped[std::string(skipReasonName(SkipReason::kBadFilter))];
    } else if (!seen.insert(k.record).second) {
      ++out.skipped[std::string(skipReasonName(SkipReason::kDuplicate))];
    } else {
      ++out.kept;
    }
  }
  return out;
}

std::string joinRecords(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& r : records) {
    if (!out.empty()) out += '#';
    out += r;
  }
  return out;
}

Result<std::string> readListFile(const std::string& path) {
  // gzread passes files that are not gzip-compressed through unchanged.
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) {
    return Status::ioError("cannot open " + path + ": " + std::strerror(errno ? errno : ENOMEM));
  }
  std::string text;
  char buffer[1 << 16];
  while (true) {
    int n = gzread(file, buffer, sizeof buffer);
    if (n < 0) {
      int code = 0;
      std::string message = gzerror(file, &code);
      if (code == Z_ERRNO) message = std::strerror(errno);
      gzclose(file);
      return Status::corrupt("cannot read " + path + ": " + message);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // A gzip stream that ends early reads as a short file; zlib only notes it.
  int code = Z_OK;
  const char* message = gzerror(file, &code);
  if (code != Z_OK) {
    std::string why = message;
    gzclose(file);
    return Status::corrupt("cannot read " + path + ": " + why);
  }
  gzclose(file);
  return text;
}

}  // namespace veltrisko
