/*
 * Turns Adblock Plus filter lists into records of the rule language and, when a key is given, an
 * enciphered URL base. convertAbpLine handles one line at a time. It either rejects the line with
 * a SkipReason, or splits it into pattern, flags and domains and formats a record, sharing an
 * over-long domain list across several records. AbpConverter::addList runs every line of a list
 * through it and keeps the accepted lines with their source text, the targets of "badfilter"
 * rules, the element-hiding lines and the skip counts. convert then drops disabled and repeated
 * records and applies the base role, and buildUrlBase reads the lists, joins the records with "#"
 * and can encipher and reload them.
 */
#include "tools/abp_convert.h"

#include <zlib.h>

#include <string>
#include <unordered_set>

#include "base/text.h"
#include "filter/request_type.h"
#include "filter/url_rule_list.h"
#include "platform/files.h"

namespace veltrisko {
namespace {

// Strips spaces, tabs and carriage returns from both ends; a CRLF list leaves the carriage return
// on each line once addList has split the text on line feeds.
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
  // Tries each "#" as the start of a separator. For "example.com#@#.ad" the "#" at index 11 is
  // followed by "@" and then "#", so the line is cosmetic. "/page#ad" finds no second "#" and
  // returns false.
  for (std::size_t i = s.find('#'); i != std::string_view::npos; i = s.find('#', i + 1)) {
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '@') ++j;
    while (j < s.size() && (s[j] == '?' || s[j] == '$' || s[j] == '%')) ++j;
    if (j < s.size() && s[j] == '#') return true;
  }
  return false;
}

// Rejects control bytes, the space and DEL. Bytes from 0x80 up fail too: through the first test
// where char is signed, and through the second where it is unsigned.
bool isPrintableNoSpace(std::string_view s) {
  for (char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

bool isRegexPattern(std::string_view pattern) {
  // Needs three characters at least, so "/" and "//" stay ordinary patterns while "/a/" counts as
  // a regular expression.
  return pattern.size() >= 3 && pattern.front() == '/' && pattern.back() == '/';
}

// A list's name for a request type, in the rule language's words; 0 for other names.
RequestTypes listType(std::string_view name) {
  struct Alias {
    std::string_view name;
    RequestTypes type;
  };
  static constexpr Alias kAliases[] = {
      {"xhr", kTypeXhr},     {"css", kTypeStylesheet}, {"frame", kTypeSubdocument},
      {"beacon", kTypePing}, {"doc", kTypeDocument},   {"object-subrequest", kTypeObject},
  };
  // The rule language's own word wins, and the aliases are tried only when ruleTypeOfWord gives 0.
  // A 0 result lets the caller fall through to its later option checks.
  if (RequestTypes type = ruleTypeOfWord(name)) return type;
  for (const Alias& a : kAliases)
    if (a.name == name) return a.type;
  return 0;
}

// Types that a proxy never sees as such: a popup is a navigation like any other page, WebRTC
// is not HTTP.
bool isUnseenType(std::string_view name) { return name == "popup" || name == "webrtc"; }

// Exception options that lift element hiding, scriptlets or whole-page features rather than
// the block of a request.
bool isPageException(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "elemhide", "ehide",    "generichide",  "ghide",    "specifichide", "shide",
      "content",  "jsinject", "genericblock", "urlblock", "stealth",      "cname"};
  for (std::string_view n : kNames)
    if (name == n) return true;
  return false;
}

// Only reason and option are set, so record stays empty and kept() is false.
AbpLine skip(SkipReason reason, std::string option = {}) {
  AbpLine out;
  out.reason = reason;
  out.option = std::move(option);
  return out;
}

// Checks and lower-cases the entries of a "domain=" value; false when one of them is empty,
// a wildcard ("example.*") or a regular expression, which the rule language cannot express.
bool convertDomains(std::string_view value, std::string& out) {
  // Appends to out, so the caller must pass an empty string. On false, out may hold part of the
  // list, which the caller discards by skipping the line. An empty value fails at once.
  if (value.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t bar = value.find('|', start);
    std::string_view entry =
        value.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    std::string_view name = entry;
    // Only a leading "~" is allowed; it is set aside for the check and kept in the output, so
    // "A.com|~b.A.com" becomes "a.com|~b.a.com".
    if (!name.empty() && name.front() == '~') name.remove_prefix(1);
    // A trailing or doubled "|" gives an empty entry, as "a.com|" does, and that fails the whole
    // value.
    if (name.empty()) return false;
    for (char c : name) {
      char l = asciiLower(c);
      bool ok =
          (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '.' || l == '-' || l == '_';
      // "*" and "/" are outside the allowed set, which is what rejects entries such as "a.*" and
      // "/re/".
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
  // Only the text after the last "$" is searched. The result is matched against trimmed source
  // lines, so it disables only a line whose other options have the same spelling and order.
  // "||b.com^$third-party,badfilter" yields "||b.com^$third-party", and "||x.com^$badfilter"
  // yields "||x.com^".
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

// "$" appears only when something follows it, and "domain=" always comes last: ("||x.com^",
// "script", "a.com") gives "||x.com^$script,domain=a.com".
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

// These labels are the keys of AbpStats::skipped and are what the tests compare; "unknown" covers
// values outside the enumeration.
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

// The order of the checks matters. Cosmetic separators are found before "@@" is removed, so "#@#"
// counts as element hiding. The printable test covers the options too, so a "csp=" value
// containing a space is kBadText rather than kOption.
AbpLine convertAbpLine(std::string_view raw) {
  std::string_view line = trim(raw);
  if (line.empty() || line.front() == '!' || line.front() == '[') return skip(SkipReason::kComment);
  if (isElementHiding(line)) return skip(SkipReason::kElementHiding);
  const bool exception = line.starts_with("@@");
  if (exception) line.remove_prefix(2);
  // Any "#" left after the cosmetic test, even in an exception, would split the record in the
  // "#"-joined base.
  if (line.find('#') != std::string_view::npos) return skip(SkipReason::kHashSign);
  if (!isPrintableNoSpace(line)) return skip(SkipReason::kBadText);
  if (isRegexPattern(line)) return skip(SkipReason::kRegex);

  // The options follow the last "$"; a regular expression may itself end in "$" before them.
  std::string_view pattern = line;
  std::string_view options;
  // Taking the last "$" means "/a$b$script" gives the pattern "/a$b" and the options "script"; the
  // "$" left in the pattern is caught below as kDollarInside.
  std::size_t dollar = line.rfind('$');
  if (dollar != std::string_view::npos) {
    pattern = line.substr(0, dollar);
    options = line.substr(dollar + 1);
  }
  // Catches a regular expression followed by options, such as "/ads[0-9]/$script", which the
  // whole-line test missed.
  if (isRegexPattern(pattern)) return skip(SkipReason::kRegex);

  bool third_party = false;
  bool first_party = false;
  bool important = false;
  RequestTypes types = 0;
  RequestTypes not_types = 0;
  std::string unseen;  // the first type named that a proxy never sees
  std::string domains;
  std::size_t start = 0;
  // A line with no "$", or one ending in "$", has empty options and skips the loop. Otherwise
  // start moves one past each comma, so the piece after the last comma is read too.
  while (!options.empty() && start <= options.size()) {
    std::size_t comma = options.find(',', start);
    std::size_t end = comma == std::string_view::npos ? options.size() : comma;
    std::string_view option = options.substr(start, end - start);
    start = end + 1;
    std::size_t eq = option.find('=');
    // Names are matched lower-cased, but the value keeps its case; only domain entries are
    // lower-cased later.
    std::string name = asciiLowered(option.substr(0, eq));
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : option.substr(eq + 1);
    const bool negated = name.starts_with('~');
    // bare drops one leading "~" for the type lookups, while the party checks below compare the
    // full name, "~" included.
    const std::string_view bare = std::string_view(name).substr(negated ? 1 : 0);
    // Both party flags can end up set, as "first-party,3p" shows, and both are then written out.
    if (name == "third-party" || name == "3p" || name == "~first-party" || name == "~1p") {
      third_party = true;
    } else if (name == "~third-party" || name == "~3p" || name == "first-party" || name == "1p") {
      first_party = true;
    } else if ((name == "domain" || name == "from") && eq != std::string_view::npos) {
      if (!domains.empty()) return skip(SkipReason::kBadDomain);
      if (!convertDomains(value, domains)) return skip(SkipReason::kBadDomain);
    } else if (name == "important") {
      important = true;
    } else if (name == "badfilter") {
      // The line itself becomes no record; addList records which rule it disables.
      return skip(SkipReason::kBadFilter);
    } else if (RequestTypes type = listType(bare)) {
      (negated ? not_types : types) |= type;
    } else if (isUnseenType(bare)) {
      // Only the first non-negated one is remembered, for the skip label; a negated one such as
      // "~popup" is dropped silently.
      if (!negated && unseen.empty()) unseen = name;
    } else if (!exception && (name == "redirect" || name == "rewrite") &&
               eq != std::string_view::npos) {
      // Blocks, answering with a stand-in resource; the 204 reply stands in here.
    } else if (exception && isPageException(name)) {
      // The label becomes "exception <name>", such as "exception generichide". An exception with
      // "redirect=" does not stop here and is skipped by the next branch as an option.
      return skip(SkipReason::kException, name);
    } else {
      // Everything not recognised, from "match-case" to "to=", ends conversion with its
      // lower-cased name.
      return skip(SkipReason::kOption, name);
    }
  }
  // A rule for popups only (or WebRTC) would apply to requests the proxy never tells apart.
  if (types == 0 && !unseen.empty()) return skip(SkipReason::kOption, unseen);
  // Here every named type is also negated, so a bit set in both exists and the loop stops on the
  // lowest one: "script,~script" gives the label "~script". A mix such as "image,~image,script"
  // still leaves script and is kept.
  if (types != 0 && (types & ~not_types) == 0) {
    // Every type named is negated too: the rule could match nothing.
    RequestTypes first = 1;
    while (!(types & not_types & first)) first = static_cast<RequestTypes>(first << 1);
    return skip(SkipReason::kOption, "~" + std::string(ruleWordOfType(first)));
  }

  std::string_view body = pattern;
  if (body.starts_with("||")) body.remove_prefix(2);
  if (body.starts_with("|")) body.remove_prefix(1);
  if (body.ends_with("|")) body.remove_suffix(1);
  if (body.find('|') != std::string_view::npos) return skip(SkipReason::kPipeInside);
  if (body.find('$') != std::string_view::npos) return skip(SkipReason::kDollarInside);
  if (body.find_first_of("{}\\") != std::string_view::npos) return skip(SkipReason::kRegexChar);
  // An empty or all-"*" pattern with no page list would match every request. With "domain=" it is
  // kept, as "$third-party,domain=a.com" is.
  if (body.find_first_not_of('*') == std::string_view::npos && domains.empty()) {
    return skip(SkipReason::kMatchesAll);
  }

  AbpLine out;
  // The pattern is lower-cased with its anchors. The "@@" was removed earlier, so it is put back
  // here.
  out.pattern = (exception ? "@@" : "") + asciiLowered(pattern);
  auto add = [&out](std::string_view option) {
    if (!out.flags.empty()) out.flags += ',';
    out.flags += option;
  };
  if (third_party) add("third-party");
  if (first_party) add("~third-party");
  // "important" is dropped from exceptions: "@@||example.com^$important" becomes
  // "@@||example.com^".
  if (important && !exception) add("important");
  // Named types less the negated ones; without named types, the negations.
  const RequestTypes named = types & ~not_types;
  // Bits are walked from 1 upward, so types come out in bit order, not in the list's order:
  // "xmlhttprequest,script" becomes "script,xmlhttprequest".
  for (RequestTypes bit = 1; bit <= kTypesAll; bit = static_cast<RequestTypes>(bit << 1)) {
    if (named & bit) add(ruleWordOfType(bit));
  }
  // Negations are written only when no positive type survives: "image,~image,script" gives just
  // "script".
  if (named == 0) {
    for (RequestTypes bit = 1; bit <= kTypesAll; bit = static_cast<RequestTypes>(bit << 1)) {
      if (not_types & bit) add("~" + std::string(ruleWordOfType(bit)));
    }
  }
  out.domains = std::move(domains);
  out.record = formatRecord(out.pattern, out.flags, out.domains);
  // The domain list is shared out only when the single record is too long; out.domains keeps the
  // full list either way.
  if (out.record.size() <= kMaxRecordLength) return out;
  // A long list of pages: the rule holds on any listed page, so the pages can be shared out
  // among records of their own, each carrying every "~" entry.
  std::string negated;
  std::vector<std::string_view> pages;
  // at moves one past each "|", so the last entry is read too. Entries starting with "~" go into
  // negated in order, and the rest into pages.
  for (std::size_t at = 0; at <= out.domains.size();) {
    std::size_t bar = out.domains.find('|', at);
    if (bar == std::string::npos) bar = out.domains.size();
    std::string_view entry = std::string_view(out.domains).substr(at, bar - at);
    if (entry.starts_with('~')) {
      if (!negated.empty()) negated += '|';
      negated += entry;
    } else {
      pages.push_back(entry);
    }
    at = bar + 1;
  }
  // fixed is the length of a record carrying every "~" entry plus one "|" separator; each record
  // adds only its own pages to it.
  const std::size_t fixed = formatRecord(out.pattern, out.flags, negated + "|").size();
  // A list of only "~" entries, or a fixed part that alone reaches the limit, cannot be split.
  if (pages.empty() || fixed >= kMaxRecordLength) return skip(SkipReason::kTooLong);
  std::vector<std::string> records;
  std::string share;
  for (std::string_view page : pages) {
    // A single page that cannot fit even alone makes the whole line too long.
    if (fixed + page.size() > kMaxRecordLength) return skip(SkipReason::kTooLong);
    // Pages are packed greedily in list order. With fixed 100 and a share of 3990 characters, a
    // 10-character page would need 100 + 3990 + 1 + 10 = 4101 > 4095, so the share is flushed
    // first.
    if (!share.empty() && fixed + share.size() + 1 + page.size() > kMaxRecordLength) {
      records.push_back(
          formatRecord(out.pattern, out.flags, negated.empty() ? share : share + "|" + negated));
      share.clear();
    }
    if (!share.empty()) share += '|';
    share += page;
  }
  records.push_back(
      formatRecord(out.pattern, out.flags, negated.empty() ? share : share + "|" + negated));
  // The first record takes the usual place, and the rest go to more_records, which convert counts
  // separately.
  out.record = std::move(records.front());
  out.more_records.assign(std::make_move_iterator(records.begin() + 1),
                          std::make_move_iterator(records.end()));
  return out;
}

std::size_t AbpStats::skippedTotal() const {
  std::size_t total = 0;
  // Sums every label, including the "badfilter" and "duplicate" counts that convert adds.
  for (const auto& [label, count] : skipped) total += count;
  return total;
}

std::string AbpStats::report() const {
  std::string out = "kept " + std::to_string(kept) + "\n";
  out += "of them exceptions " + std::to_string(exceptions) + "\n";
  out += "more records for long domain lists " + std::to_string(more_records) + "\n";
  // std::map gives the labels in sorted order; lines is not reported.
  for (const auto& [label, count] : skipped) {
    out += "skipped " + label + " " + std::to_string(count) + "\n";
  }
  return out;
}

// Every piece between line feeds counts in stats_.lines, blank ones too. A final line feed adds no
// empty line, because the loop needs start below the size.
void AbpConverter::addList(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    ++stats_.lines;
    AbpLine converted = convertAbpLine(line);
    // Element-hiding lines are saved here and also counted below as skipped.
    if (converted.reason == SkipReason::kElementHiding) {
      element_hiding_.append(line);
      element_hiding_ += '\n';
    }
    if (converted.kept()) {
      // The trimmed source text is stored so that convert can match it against a "badfilter"
      // target from any list, earlier or later.
      kept_.push_back({std::string(line), std::move(converted)});
      continue;
    }
    if (converted.reason == SkipReason::kBadFilter) {
      // The badfilter line itself is counted as "badfilter" below, and its target is counted again
      // when convert drops it.
      std::string target = withoutBadFilter(line);
      if (!target.empty()) disabled_.insert(std::move(target));
    }
    std::string label(skipReasonName(converted.reason));
    // kOption and kException lines carry the option name, which gives labels such as "option
    // popup".
    if (!converted.option.empty()) label += " " + converted.option;
    ++stats_.skipped[label];
  }
}

// Runs over the kept lines on every call and changes no member, so records() and stats() each do
// the full pass.
std::vector<std::string> AbpConverter::convert(AbpStats* stats) const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::size_t exceptions = 0;
  std::size_t kept = 0;
  std::size_t more = 0;
  for (const Kept& k : kept_) {
    // The match is exact on the trimmed source text, and each dropped line adds to the "badfilter"
    // count.
    if (disabled_.count(k.line)) {
      if (stats) ++stats->skipped[std::string(skipReasonName(SkipReason::kBadFilter))];
      continue;
    }
    const bool exception = k.rule.pattern.starts_with("@@");
    // In the allow base an exception rule is an allow entry like any other.
    auto recordFor = [&](const std::string& record) {
      // In the allow role the two "@@" characters are cut off; in the block role the record is
      // used as it stands.
      return role_ == BaseRole::kAllow && exception ? record.substr(2) : record;
    };
    // Repeats are judged on the final record text, so "||A.com^" repeats "||a.com^". In the allow
    // role, "@@||a.com^" would repeat "||a.com^" as well.
    if (!seen.insert(recordFor(k.rule.record)).second) {
      if (stats) ++stats->skipped[std::string(skipReasonName(SkipReason::kDuplicate))];
      continue;
    }
    ++kept;
    if (exception) ++exceptions;
    out.push_back(recordFor(k.rule.record));
    for (const std::string& more_record : k.rule.more_records) {
      std::string record = recordFor(more_record);
      // Extra records that repeat earlier ones are dropped without a "duplicate" count.
      if (!seen.insert(record).second) continue;
      out.push_back(std::move(record));
      ++more;
    }
  }
  if (stats) {
    // These overwrite rather than add, so the copy made by stats() holds this pass's counts only.
    stats->kept = kept;
    stats->more_records = more;
    stats->exceptions = exceptions;
  }
  return out;
}

std::vector<std::string> AbpConverter::records() const { return convert(nullptr); }

// Starts from the counts addList gathered and adds the ones that only convert knows.
AbpStats AbpConverter::stats() const {
  AbpStats out = stats_;
  convert(&out);
  return out;
}

// No kept record holds the "#" separator, since convertAbpLine skips any line containing one. An
// empty vector gives an empty string.
std::string joinRecords(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& r : records) {
    if (!out.empty()) out += '#';
    out += r;
  }
  return out;
}

namespace {

bool isGzip(std::string_view bytes) {
  // The two gzip magic bytes; readListFile goes by content, not by file name.
  return bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b';
}

// The content of the gzip members that make up `packed` (bytes after the last member that do not
// start another one are ignored, as gzip does).
Result<std::string> gunzip(std::string_view packed, const std::string& path) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a raw zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Status::internal("inflateInit2 failed");
  // Frees the zlib state on every return path below.
  struct InflateEnd {
    z_stream* zs;
    ~InflateEnd() { inflateEnd(zs); }
  } inflate_end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buffer[1 << 16];
  // Every round takes input or gives output, and the output is capped: the loop ends.
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    int ret = inflate(&zs, Z_NO_FLUSH);
    // Whatever this round produced is appended. The size is checked every round, so decoding stops
    // as soon as highly compressed input passes the cap a plain file has.
    out.append(buffer, sizeof buffer - zs.avail_out);
    if (out.size() > kMaxRuleFileBytes)
      return Status::corrupt("cannot read " + path + ": larger than a list may be");
    if (ret == Z_STREAM_END) {
      // Once a member ends, further input starting with the gzip magic is a new member: the stream
      // is reset and decoding continues into the same output. Any other trailing bytes are left
      // unread.
      std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      if (!isGzip(rest)) return out;
      inflateReset(&zs);
      continue;
    }
    // With no input left, no progress is possible, which means the stream was cut short.
    if (ret == Z_BUF_ERROR && zs.avail_in == 0)
      return Status::corrupt("cannot read " + path + ": unexpected end of file");
    if (ret != Z_OK)
      return Status::corrupt("cannot read " + path + ": " + (zs.msg ? zs.msg : "damaged data"));
  }
}

}  // namespace

Result<std::string> readListFile(const std::string& path) {
  // Plain and compressed files share the same byte cap. An open failure keeps its code, with
  // "cannot open " put before the message.
  Result<std::string> bytes = readFile(path, kMaxRuleFileBytes);
  if (!bytes.isOk())
    return Status(bytes.status().code(), "cannot open " + bytes.status().message());
  if (!isGzip(*bytes)) return bytes;
  return gunzip(*bytes, path);
}

Result<BuiltBase> buildUrlBase(const std::vector<std::string>& lists, BaseRole role,
                               const UrlBaseKey* key) {
  // Lists are added in the given order, and the first one that cannot be read aborts the build.
  AbpConverter converter(role);
  for (const std::string& path : lists) {
    Result<std::string> text = readListFile(path);
    if (!text.isOk()) return text.status();
    converter.addList(*text);
  }
  BuiltBase built;
  // records() and stats() each run the full conversion pass.
  std::vector<std::string> records = converter.records();
  built.records = records.size();
  built.stats = converter.stats();
  built.element_hiding_lines = converter.elementHidingLines();
  built.bytes = joinRecords(records);
  // Without a key, bytes is the plain "#"-joined text.
  if (key == nullptr) return built;
  Result<std::string> enciphered = encipherBase(built.bytes, *key);
  if (!enciphered.isOk()) return enciphered.status();
  // The loader reads what was written: every record must come back.
  UrlRuleListBuilder check;
  // The enciphered bytes are read back with the same key into a fresh builder.
  Status loaded = readEncipheredBase(*enciphered, *key, check);
  // Records the loader skipped count as read back, so the check is that every record was accounted
  // for. With no records at all, the reload result is not checked.
  if (!records.empty() && (!loaded.isOk() || check.size() + check.skippedCount() != records.size()))
    return Status::corrupt("the enciphered base does not load back: " + loaded.toString());
  built.bytes = std::move(*enciphered);
  return built;
}

}  // namespace veltrisko
