#pragma once

#include <string>
#include <string_view>

namespace veltrisko {

// Plain Base64 (standard alphabet, "=" padding, one line).
std::string base64Encode(std::string_view bytes);
// Decodes Base64 leniently: characters outside the alphabet ("=", blanks,
// line breaks, anything else) are skipped; a final group of two or three
// characters gives one or two bytes, a single final character nothing; the
// text ends at its first U+0000.
std::string base64Decode(std::u16string_view text);

}  // namespace veltrisko
