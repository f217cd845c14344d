#include "tools/abp_convert.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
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

bool isResourceType(std::string_view name) {
  static constexpr std::string_view kTypes[] = {"image",     "stylesheet",  "xmlhttprequest",
                                                "xhr",       "subdocument", "frame",
                                                "document",  "doc",         "popup",
                                                "ping",      "beacon",      "media",
                                                "font",      "object",      "object-subrequest",
                                                "websocket", "webrtc",      "other"};
  for (std::string_view t : kTypes) {
    if (name == t) return true;
  }
  return false;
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

std::string formatRecord(std::string_view pattern, std::string_view flags,
                         std::string_view domains) {
  std::string record(pattern);
  if (!flags.empty() || !domains.empty()) record += '$';
  record += flags;
  if (!domains.empty()) {
    if (!flags.empty()) record += ',';
    record += "domain=";
    record += domains;
  }
  return record;
}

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
  std::string other_type;  // the first resource type other than script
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
    } else if (name == "image") {
      // Dropped, which widens the rule to every request type. Measured on real lists and
      // requests, image rules name tracking pixels and ad images whose other requests are of the
      // same kind: the widening recovers many misses for very few extra blocks.
    } else if (isResourceType(name)) {
      if (other_type.empty()) other_type = name;
    } else {
      return skip(SkipReason::kOption, name);
    }
  }
  if (script && not_script) return skip(SkipReason::kOption, "~script");
  // "script,image" means either type; keeping only script narrows the rule, which is safe.
  if (!other_type.empty() && !script) return skip(SkipReason::kOption, other_type);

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
  out.pattern = asciiLowered(pattern);
  auto add = [&out](std::string_view option) {
    if (!out.flags.empty()) out.flags += ',';
    out.flags += option;
  };
  if (third_party) add("third-party");
  if (script) add("script");
  if (not_script) add("~script");
  out.domains = std::move(domains);
  out.record = formatRecord(out.pattern, out.flags, out.domains);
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
  out += "narrowed by exceptions " + std::to_string(narrowed) + "\n";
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
      kept_.push_back({std::string(line), std::move(converted)});
      continue;
    }
    if (converted.reason == SkipReason::kBadFilter) {
      std::string target = withoutBadFilter(line);
      if (!target.empty()) disabled_.insert(std::move(target));
    }
    if (converted.reason == SkipReason::kException) addException(line);
    std::string label(skipReasonName(converted.reason));
    if (converted.reason == SkipReason::kOption) label += " " + converted.option;
    ++stats_.skipped[label];
  }
}

void AbpConverter::addException(std::string_view line) {
  // Only "@@||host..." exceptions are tied to block rules of the same host.
  if (!line.starts_with("@@||")) return;
  std::string_view rest = line.substr(4);
  std::size_t host_end = rest.find_first_of("^/*|$:?");
  std::string host = asciiLowered(rest.substr(0, host_end));
  if (host.empty() || host.find('.') == std::string::npos) return;
  Exception exception{std::move(host), {}};
  std::size_t dollar = rest.rfind('$');
  if (dollar != std::string_view::npos) {
    std::string_view options = rest.substr(dollar + 1);
    std::size_t pos = 0;
    while (pos <= options.size()) {
      std::size_t comma = options.find(',', pos);
      std::size_t end = comma == std::string_view::npos ? options.size() : comma;
      std::string_view option = options.substr(pos, end - pos);
      pos = end + 1;
      std::size_t eq = option.find('=');
      std::string name = asciiLowered(option.substr(0, eq));
      // Page-level exceptions ("document", "elemhide", ...) and modifier exceptions do not unblock
      // requests to the host by themselves.
      static constexpr std::string_view kNotRequests[] = {
          "document",      "doc",         "elemhide",     "ehide",  "generichide", "ghide",
          "specifichide",  "shide",       "genericblock", "popup",  "csp",         "redirect",
          "redirect-rule", "removeparam", "badfilter",    "header", "permissions", "urlskip"};
      for (std::string_view n : kNotRequests) {
        if (name == n) return;
      }
      if ((name == "domain" || name == "from") && eq != std::string_view::npos) {
        std::string_view value = option.substr(eq + 1);
        std::size_t at = 0;
        while (at <= value.size()) {
          std::size_t bar = value.find('|', at);
          std::size_t stop = bar == std::string_view::npos ? value.size() : bar;
          std::string_view entry = value.substr(at, stop - at);
          at = stop + 1;
          if (entry.empty() || entry.front() == '~') continue;
          std::string page = asciiLowered(entry);
          // Entries the rule language cannot name (wildcards, regular expressions) are left out.
          if (page.find_first_of("*/") != std::string::npos) continue;
          exception.pages.push_back(std::move(page));
        }
      }
    }
  }
  if (exception.pages.empty()) return;
  exceptions_.push_back(std::move(exception));
}

namespace {

// The host of a "||host^..." pattern; empty for other patterns.
std::string_view anchoredHost(std::string_view pattern) {
  if (!pattern.starts_with("||")) return {};
  pattern.remove_prefix(2);
  std::string_view host = pattern.substr(0, pattern.find_first_of("^/*|:?"));
  if (host.find('.') == std::string_view::npos) return {};
  return host;
}

}  // namespace

std::vector<std::string> AbpConverter::convert(AbpStats* stats) const {
  // Block rules by their anchored host, so each exception finds the rules of its host and of the
  // hosts above it.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_host;
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    std::string_view host = anchoredHost(kept_[i].rule.pattern);
    if (!host.empty()) by_host[host].push_back(i);
  }
  std::vector<std::vector<std::string_view>> excluded(kept_.size());
  for (const Exception& e : exceptions_) {
    std::string_view host = e.host;
    while (true) {
      auto it = by_host.find(host);
      if (it != by_host.end()) {
        for (std::size_t i : it->second) {
          for (const std::string& page : e.pages) excluded[i].push_back(page);
        }
      }
      std::size_t dot = host.find('.');
      if (dot == std::string_view::npos) break;
      host.remove_prefix(dot + 1);
    }
  }

  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::size_t narrowed = 0;
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    const Kept& k = kept_[i];
    std::string bad_filter(skipReasonName(SkipReason::kBadFilter));
    if (disabled_.count(k.line)) {
      if (stats) ++stats->skipped[bad_filter];
      continue;
    }
    std::string record = k.rule.record;
    if (!excluded[i].empty()) {
      std::string domains = k.rule.domains;
      std::unordered_set<std::string_view> added;
      for (std::string_view page : excluded[i]) {
        if (!added.insert(page).second) continue;
        if (!domains.empty()) domains += '|';
        domains += '~';
        domains += page;
      }
      record = formatRecord(k.rule.pattern, k.rule.flags, domains);
      if (record.size() > kMaxRecordLength) {
        if (stats) ++stats->skipped[std::string(skipReasonName(SkipReason::kTooLong))];
        continue;
      }
      ++narrowed;
    }
    if (!seen.insert(record).second) {
      if (stats) ++stats->skipped[std::string(skipReasonName(SkipReason::kDuplicate))];
      continue;
    }
    out.push_back(std::move(record));
  }
  if (stats) {
    stats->kept = out.size();
    stats->narrowed = narrowed;
  }
  return out;
}

std::vector<std::string> AbpConverter::records() const { return convert(nullptr); }

AbpStats AbpConverter::stats() const {
  AbpStats out = stats_;
  convert(&out);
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
