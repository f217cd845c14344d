#pragma once

// The tray menu as the page describes it: tokens separated by "|" or "="
// (empty ones skipped), read in pairs of item text and command number. The
// text "MF_SEPARATOR" makes a separator line; a last text without a number
// adds nothing.
//
// No GTK here.

#include <string>
#include <string_view>
#include <vector>

namespace veltrisko {

struct TrayMenuItem {
  bool separator = false;
  std::u16string text;
  int command = 0;

  bool operator==(const TrayMenuItem&) const = default;
};

std::vector<TrayMenuItem> parseTrayMenuConfig(std::u16string_view config);

// A command number as the menu reads it: leading white space and a sign,
// then decimal digits up to the first other character; 0 without digits.
int parseMenuCommand(std::u16string_view token);

}  // namespace veltrisko
