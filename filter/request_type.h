#pragma once

#include <cstdint>
#include <string_view>

namespace veltrisko {

// What a request fetches, as the rule language names it: one bit each, so
// that a rule keeps the set of types it applies to as a mask.
enum RequestTypeBit : uint16_t {
  kTypeOther = 1 << 0,
  kTypeScript = 1 << 1,
  kTypeImage = 1 << 2,
  kTypeStylesheet = 1 << 3,
  kTypeObject = 1 << 4,
  kTypeXhr = 1 << 5,  // "xmlhttprequest": fetch and XMLHttpRequest
  kTypeSubdocument = 1 << 6,
  kTypePing = 1 << 7,
  kTypeMedia = 1 << 8,
  kTypeFont = 1 << 9,
  kTypeWebsocket = 1 << 10,
  kTypeDocument = 1 << 11,  // a top-level navigation: the page the user asked for
};

// A set of types (a rule's), or one type (a request's); 0: not known.
using RequestTypes = uint16_t;

inline constexpr RequestTypes kTypesAll = (1 << 12) - 1;
// What a rule without type options applies to: everything but the page itself.
inline constexpr RequestTypes kTypesSubresource = kTypesAll & ~kTypeDocument;

// The type of a rule option word ("image", "xmlhttprequest", ...), as the
// rule bases write them; 0 for any other word.
RequestTypes ruleTypeOfWord(std::string_view word);
// The option word of one type bit ("" for 0 or a set of several).
std::string_view ruleWordOfType(RequestTypes type);

// Where the request comes from, after its "Sec-Fetch-Site" header.
enum class FetchSite : uint8_t {
  kUnknown,     // no header, or a value not known here
  kSameOrigin,  // "same-origin"
  kSameSite,    // "same-site"
  kCrossSite,   // "cross-site"
  kNone,        // "none": the user asked for it (address bar, bookmark)
};
FetchSite fetchSiteOf(std::string_view value);

// The headers that tell a request's type, each as sent (empty when absent).
struct FetchHeaders {
  std::string_view dest;     // Sec-Fetch-Dest
  std::string_view mode;     // Sec-Fetch-Mode
  std::string_view accept;   // Accept
  std::string_view upgrade;  // Upgrade
};

// The request's type as a proxy can know it: from Sec-Fetch-Dest (what every
// current browser sends to secure and local origins), else from Accept when
// it names a kind of content; 0 when the headers tell nothing (see
// requestTypeOfUrl). "document" is a top-level navigation; frames are
// subdocuments. Letter case of the values does not matter.
RequestTypes requestTypeOfHeaders(const FetchHeaders& headers);

// The type a lower-case url suggests when no header tells: a script when it
// contains ".js" anywhere (the long-standing test of the rule bases' "script"
// option), else by the extension of its path (images, style sheets, fonts,
// media, pages as subdocuments); other when nothing fits.
RequestTypes requestTypeOfUrl(std::string_view url);

}  // namespace veltrisko
