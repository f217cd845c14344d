#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/status.h"
#include "filter/rule_file.h"

namespace veltrisko {

// Why a filter-list line did not become a record of the rule language.
enum class SkipReason {
  kNone,           // kept
  kComment,        // blank line, "!" comment or "[Adblock ...]" header
  kElementHiding,  // "##", "#@#", "#?#", "#$#" and other cosmetic rules
  kException,      // "@@" rules that do not lift blocks of requests (element hiding, ...)
  kRegex,          // "/.../" regular-expression rules
  kHashSign,       // "#" separates records, so no record may contain it
  kBadText,        // bytes outside printable ASCII, or a space
  kTooLong,        // longer than a record may be
  kPipeInside,     // "|" inside the pattern means the end of the URL to us
  kRegexChar,      // "{", "}" or "\" keep a regular-expression meaning to us
  kDollarInside,   // "$" inside the pattern would start the options to us
  kMatchesAll,     // nothing left to match on but an empty pattern
  kOption,         // an option the language lacks whose loss changes the meaning
  kBadDomain,      // a "domain=" entry that is empty, a wildcard or a regular expression
  kBadFilter,      // a "badfilter" rule, or a rule that one of them disables
  kDuplicate,      // the same record came from an earlier line
};

// Short label for counts and messages: "comment", "exception", "option", ...
std::string_view skipReasonName(SkipReason reason);

// The outcome for one filter-list line.
struct AbpLine {
  SkipReason reason = SkipReason::kNone;
  std::string record;  // the rule text when kept
  // Further records when a "domain=" list too long for one record was split across several
  // (each with the same pattern and options, its share of the listed pages and every "~" entry).
  std::vector<std::string> more_records;
  std::string pattern;  // its parts: the pattern with its anchors (and "@@" for an exception),
  std::string flags;    // the other options ("third-party", "important", types) joined by ",",
  std::string domains;  // and the "domain=" value
  std::string option;   // for kOption: the offending option's name, as written, lower-cased
  bool kept() const { return reason == SkipReason::kNone; }
};

// The longest record the rule base may hold.
inline constexpr std::size_t kMaxRecordLength = 4095;

// Converts one line of an Adblock Plus filter list to one rule of the rule language, keeping the
// meaning the list gives it:
//   - the pattern is lower-cased (lists match without regard to case, and the engine lower-cases
//     the URL); "||", a leading or trailing "|", "*" and "^" keep their form; "@@" exception rules
//     stay exception rules;
//   - "third-party"/"3p" → "third-party", "~third-party"/"1p"/"first-party"/"~3p" →
//     "~third-party", "important" → "important", "domain="/"from=" → "domain=" with lower-cased
//     entries, resource types and their negations → the rule language's type words (aliases
//     such as "xhr", "css", "frame", "beacon" and "doc" mapped); "redirect="/"rewrite=" block
//     rules block;
//   - a rule that names only types a proxy never sees ("popup", "webrtc") is skipped, and those
//     types are dropped from a rule that names others too;
//   - every other option ("match-case", "csp", "removeparam", "redirect-rule", element-hiding
//     exceptions, ...) narrows or changes what the rule does, so the line is skipped.
AbpLine convertAbpLine(std::string_view line);

// A record from its parts (see AbpLine).
std::string formatRecord(std::string_view pattern, std::string_view flags,
                         std::string_view domains);

// Kept and skipped counts of a conversion.
struct AbpStats {
  std::size_t lines = 0;
  std::size_t kept = 0;                        // lines kept
  std::size_t exceptions = 0;                  // of them exception ("@@") rules
  std::size_t more_records = 0;                // records beyond one per kept line (long lists)
  std::map<std::string, std::size_t> skipped;  // reason label (options: "option popup") → count

  std::size_t skippedTotal() const;
  // One line per count: "kept N", "of them exceptions N", "more records for long domain lists
  // N", then "skipped <label> N" in label order.
  std::string report() const;
};

// Which URL base converted lists become.
enum class BaseRole {
  // The block base: "@@" rules stay exception rules, which lift the list's own blocks.
  kBlock,
  // The allow base, consulted while good ads are shown: its every rule lets a request through.
  // Allow lists are published as "@@" rules, so their "@@" is dropped and they become plain
  // records; an exception rule in the allow base would lift the list's own allow entries.
  kAllow,
};

// Converts whole lists: removes the rules that a "badfilter" rule disables and drops repeated
// records. Add every list first, then take the records.
class AbpConverter {
 public:
  explicit AbpConverter(BaseRole role = BaseRole::kBlock) : role_(role) {}

  void addList(std::string_view text);

  // The records in list order.
  std::vector<std::string> records() const;
  AbpStats stats() const;
  // The element-hiding lines of the lists, trimmed, each ended by a line feed.
  const std::string& elementHidingLines() const { return element_hiding_; }

 private:
  struct Kept {
    std::string line;  // the source line, trimmed
    AbpLine rule;
  };
  // The records, and the counts.
  std::vector<std::string> convert(AbpStats* stats) const;

  BaseRole role_;
  std::vector<Kept> kept_;
  std::unordered_set<std::string> disabled_;  // source lines named by "badfilter" rules
  std::string element_hiding_;
  AbpStats stats_;
};

// The record text of a base: records separated by "#".
std::string joinRecords(const std::vector<std::string>& records);

// Reads a filter list, gzip-compressed or plain.
Result<std::string> readListFile(const std::string& path);

// A URL base built from filter lists.
struct BuiltBase {
  std::string bytes;  // the enciphered base, or the plain record text
  size_t records = 0;
  AbpStats stats;
  std::string element_hiding_lines;  // as AbpConverter::elementHidingLines()
};

// Reads `lists` (plain or gzip) and converts them for `role`. With a `key` the record text is
// enciphered, and the base must load back whole with that key; without one `bytes` is the plain
// record text (a "_user.dat" file).
Result<BuiltBase> buildUrlBase(const std::vector<std::string>& lists, BaseRole role,
                               const UrlBaseKey* key);

}  // namespace veltrisko
