#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrisko {

// ASCII-only case mapping: A-Z and a-z change, every other byte stays.
inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
inline char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
std::string asciiLowered(std::string_view s);
void asciiLowerInPlace(std::string& s);
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool endsWithIgnoreAsciiCase(std::string_view s, std::string_view suffix);

// The text before its first NUL (all of it when there is none).
inline std::string_view upToNul(std::string_view s) { return s.substr(0, s.find('\0')); }
inline std::u16string_view upToNul(std::u16string_view s) { return s.substr(0, s.find(u'\0')); }

// UTF-8 <-> UTF-16 conversion. Invalid input sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view s);
std::string utf16ToUtf8(std::u16string_view s);
// The first `units` UTF-16 units of `s`; a surrogate pair across the limit
// is dropped whole.
std::u16string truncateUtf16(std::u16string_view s, size_t units);

// Text for a JSON string literal body (no surrounding quotes): escapes
// quote, backslash and control characters; other bytes pass unchanged.
std::string jsonEscape(std::string_view s);

}  // namespace veltrisko
