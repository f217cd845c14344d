/*
 * Turns the tray menu's configuration text into menu items. The text is split on "|" and "=" into
 * non-empty tokens, and the tokens are read in pairs: the first is the item text or the separator
 * marker, and the second is the command, read by parseMenuCommand.
 */
#include "app/tray_menu.h"

#include <climits>

namespace veltrisko {
namespace {

constexpr std::u16string_view kSeparatorText = u"MF_SEPARATOR";

bool isSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

}  // namespace

int parseMenuCommand(std::u16string_view token) {
  size_t i = 0;
  while (i < token.size() && isSpace(token[i])) ++i;
  bool negative = false;
  // Only one sign is taken. In "- 1" the blank after the sign stops the digit loop, so the token
  // reads as 0.
  if (i < token.size() && (token[i] == u'+' || token[i] == u'-')) negative = token[i++] == u'-';
  long long value = 0;
  for (; i < token.size() && token[i] >= u'0' && token[i] <= u'9'; ++i) {
    value = value * 10 + (token[i] - u'0');
    // Capping at INT_MAX + 1 keeps long long from overflowing on long digit runs. It also leaves
    // room for negation: "-99999999999" becomes -(INT_MAX + 1), exactly INT_MIN.
    if (value > INT_MAX) value = INT_MAX + 1LL;  // saturates, stays bounded
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::vector<TrayMenuItem> parseTrayMenuConfig(std::u16string_view config) {
  std::vector<std::u16string_view> tokens;
  size_t start = 0;
  for (size_t i = 0; i <= config.size(); ++i) {
    if (i == config.size() || config[i] == u'|' || config[i] == u'=') {
      if (i > start) tokens.push_back(config.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<TrayMenuItem> items;
  // A trailing token with no partner is never reached, so "A|1|B" yields only A.
  for (size_t i = 0; i + 1 < tokens.size(); i += 2) {
    TrayMenuItem item;
    item.separator = tokens[i] == kSeparatorText;
    if (!item.separator) {
      item.text = std::u16string(tokens[i]);
      item.command = parseMenuCommand(tokens[i + 1]);
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace veltrisko
