/*
 * Maps request types to and from rule words, reads Sec-Fetch-Site, and works out a request's type
 * from browser headers or, failing those, from its url. Each mapping is a small table of word and
 * type pairs searched in order by lookUp, where 0 means no row matched. Header values are compared
 * in any letter case; rule words and url extensions are matched exactly, as urls arrive
 * lower-cased.
 */
#include "filter/request_type.h"

#include <iterator>

#include "base/text.h"

namespace veltrisko {
namespace {

// One table row: a word and the single type bit it stands for.
struct Named {
  std::string_view name;
  RequestTypes type;
};

// The option words of the rule bases, one per type.
constexpr Named kRuleWords[] = {
    {"other", kTypeOther},
    {"script", kTypeScript},
    {"image", kTypeImage},
    {"stylesheet", kTypeStylesheet},
    {"object", kTypeObject},
    {"xmlhttprequest", kTypeXhr},
    {"subdocument", kTypeSubdocument},
    {"ping", kTypePing},
    {"media", kTypeMedia},
    {"font", kTypeFont},
    {"websocket", kTypeWebsocket},
    {"document", kTypeDocument},
};

// Sec-Fetch-Dest values; "empty" (fetch, XMLHttpRequest, beacons) depends on
// the mode and is decided by the caller.
constexpr Named kDestinations[] = {
    {"document", kTypeDocument},   {"iframe", kTypeSubdocument},
    {"frame", kTypeSubdocument},   {"fencedframe", kTypeSubdocument},
    {"script", kTypeScript},       {"worker", kTypeScript},
    {"sharedworker", kTypeScript}, {"serviceworker", kTypeScript},
    {"audioworklet", kTypeScript}, {"paintworklet", kTypeScript},
    {"style", kTypeStylesheet},    {"image", kTypeImage},
    {"font", kTypeFont},           {"audio", kTypeMedia},
    {"video", kTypeMedia},         {"object", kTypeObject},
    {"embed", kTypeObject},        {"websocket", kTypeWebsocket},
};

// Path extensions, for requests that carry no telling header.
constexpr Named kExtensions[] = {
    {"css", kTypeStylesheet},   {"png", kTypeImage},       {"jpg", kTypeImage},
    {"jpeg", kTypeImage},       {"gif", kTypeImage},       {"webp", kTypeImage},
    {"avif", kTypeImage},       {"svg", kTypeImage},       {"ico", kTypeImage},
    {"bmp", kTypeImage},        {"woff", kTypeFont},       {"woff2", kTypeFont},
    {"ttf", kTypeFont},         {"otf", kTypeFont},        {"eot", kTypeFont},
    {"mp4", kTypeMedia},        {"webm", kTypeMedia},      {"mp3", kTypeMedia},
    {"ogg", kTypeMedia},        {"m4a", kTypeMedia},       {"wav", kTypeMedia},
    {"html", kTypeSubdocument}, {"htm", kTypeSubdocument},
};

// Compares lengths first: most entries of a table differ in length from the name.
inline bool sameWord(std::string_view a, std::string_view b, bool any_case) {
  if (a.size() != b.size()) return false;
  if (!any_case) return a == b;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// Returns the type of the first matching row; 0 when none matches, which callers turn into
// kTypeOther or pass on as not known.
RequestTypes lookUp(const Named* table, size_t count, std::string_view name, bool any_case) {
  for (size_t k = 0; k < count; ++k) {
    if (sameWord(table[k].name, name, any_case)) return table[k].type;
  }
  return 0;
}

// Only spaces and tabs, and only at the two ends.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && sameWord(s.substr(0, prefix.size()), prefix, true);
}

// The first media range of an Accept value names the content the browser
// wants most; "*/*" and anything unusual tell nothing.
RequestTypes typeOfAccept(std::string_view accept) {
  // Cuts at the first comma, then at the first semicolon: " Application/JSON ; q=1" becomes
  // "Application/JSON" and gives kTypeXhr; without a comma find gives npos and the whole value is
  // kept.
  std::string_view first = trimmed(accept.substr(0, accept.find(',')));
  first = trimmed(first.substr(0, first.find(';')));
  if (startsWithIgnoreCase(first, "text/html") ||
      startsWithIgnoreCase(first, "application/xhtml+xml"))
    return kTypeSubdocument;  // a page, but whether framed or top-level is not known
  if (startsWithIgnoreCase(first, "text/css")) return kTypeStylesheet;
  if (startsWithIgnoreCase(first, "image/")) return kTypeImage;
  if (startsWithIgnoreCase(first, "video/") || startsWithIgnoreCase(first, "audio/"))
    return kTypeMedia;
  if (startsWithIgnoreCase(first, "application/json")) return kTypeXhr;
  return 0;
}

}  // namespace

RequestTypes ruleTypeOfWord(std::string_view word) {
  return lookUp(kRuleWords, std::size(kRuleWords), word, false);
}

// Compares each row's bit with the whole value, so 0 or a mask of several bits finds no row and
// gives the empty view.
std::string_view ruleWordOfType(RequestTypes type) {
  for (const Named& n : kRuleWords)
    if (n.type == type) return n.name;
  return {};
}

// Blanks at the ends are cut first, so " Cross-Site" gives kCrossSite; an empty or other value is
// kUnknown.
FetchSite fetchSiteOf(std::string_view value) {
  value = trimmed(value);
  if (sameWord(value, "same-origin", true)) return FetchSite::kSameOrigin;
  if (sameWord(value, "same-site", true)) return FetchSite::kSameSite;
  if (sameWord(value, "cross-site", true)) return FetchSite::kCrossSite;
  if (sameWord(value, "none", true)) return FetchSite::kNone;
  return FetchSite::kUnknown;
}

RequestTypes requestTypeOfHeaders(const FetchHeaders& headers) {
  const std::string_view dest = trimmed(headers.dest);
  // A present Sec-Fetch-Dest decides alone; Accept and Upgrade are then ignored.
  if (!dest.empty()) {
    if (sameWord(dest, "empty", true)) {
      const std::string_view mode = trimmed(headers.mode);
      if (sameWord(mode, "websocket", true)) return kTypeWebsocket;
      // Beacons, pings and link prefetches are no-cors requests without a
      // destination; fetch and XMLHttpRequest use the cors and same-origin modes.
      if (sameWord(mode, "no-cors", true)) return kTypeOther;
      return kTypeXhr;
    }
    RequestTypes type = lookUp(kDestinations, std::size(kDestinations), dest, true);
    // A destination missing from the table still names a request, so it is kTypeOther rather than
    // 0, which would hand the choice to the url.
    return type != 0 ? type : RequestTypes{kTypeOther};  // manifest, track, report, ...
  }
  if (sameWord(trimmed(headers.upgrade), "websocket", true)) return kTypeWebsocket;
  return typeOfAccept(headers.accept);
}

RequestTypes requestTypeOfUrl(std::string_view url) {
  // Tested first and anywhere in the text, query included: "a.png?v=a.js" and "data.json" both
  // give kTypeScript.
  if (url.find(".js") != std::string_view::npos) return kTypeScript;
  size_t scheme = url.find("://");
  size_t path_begin = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (path_begin == std::string_view::npos) return kTypeOther;
  std::string_view path = url.substr(path_begin);
  path = path.substr(0, path.find_first_of("?#"));
  // The path begins with '/', so rfind always finds one; "/dir.png/" leaves an empty name, no dot,
  // and kTypeOther.
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kTypeOther;
  // Case-sensitive: "a.PNG" finds no row and is other.
  RequestTypes type = lookUp(kExtensions, std::size(kExtensions), name.substr(dot + 1), false);
  return type != 0 ? type : RequestTypes{kTypeOther};
}

}  // namespace veltrisko
