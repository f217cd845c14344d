#pragma once

// Reading and editing one "key=value" line in a "[group]" of a key file
// (desktop entries, KDE configuration files) while every other line,
// comment and blank stays as it was.

#include <optional>
#include <string>
#include <string_view>

namespace veltrisko {

// The value of the first line "key=value" in [group] (blanks around the key
// and the value ignored); nothing when the group or the key is missing.
std::optional<std::string> keyFileValue(std::string_view text, std::string_view group,
                                        std::string_view key);

// The text with the key set to `value` (its first line replaced, later
// lines of the same key removed, a new line added at the end of the group,
// the group added at the end of the text when missing), or, for nothing,
// with the key's lines removed.
std::string setKeyFileValue(std::string_view text, std::string_view group, std::string_view key,
                            std::optional<std::string_view> value);

}  // namespace veltrisko
