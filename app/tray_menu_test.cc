/*
 * Table-driven checks of the tray menu parser. Whole configurations are compared with the item
 * lists they should yield, and single command tokens with the numbers they should read as.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include <climits>

namespace veltrisko {
namespace {

// These helpers build expected items. A separator keeps empty text and command 0, the defaults the
// parser leaves untouched, so operator== matches it.
TrayMenuItem item(std::u16string text, int command) { return {false, std::move(text), command}; }
TrayMenuItem separator() { return {true, u"", 0}; }

TEST(TrayMenuTest, ConfigTokensMakeItemsAndSeparators) {
  struct Case {
    const char* what;
    std::u16string config;
    std::vector<TrayMenuItem> items;
  };
  // The cases cover a trailing "|", a dangling text, "=" as a divider, runs of empty tokens, a
  // separator's ignored number, and non-ASCII text kept unit for unit.
  const Case cases[] = {
      {"the page's own menu",
       u"Open Veltrisko|2|Turn off protection|3|About|5|MF_SEPARATOR|0|Exit|1|",
       {item(u"Open Veltrisko", 2), item(u"Turn off protection", 3), item(u"About", 5),
        separator(), item(u"Exit", 1)}},
      {"A, separator, B", u"A|1|MF_SEPARATOR|0|B|2", {item(u"A", 1), separator(), item(u"B", 2)}},
      {"a last text without a number adds nothing", u"A|1|B", {item(u"A", 1)}},
      {"= separates too, empty tokens are skipped", u"||A=1||=B|=2|", {item(u"A", 1), item(u"B", 2)}},
      {"a separator's number is ignored", u"MF_SEPARATOR|77|A|1", {separator(), item(u"A", 1)}},
      {"empty", u"", {}},
      {"only separators", u"|||===", {}},
      {"texts stay as written", u"Выход ✓|1", {item(u"Выход ✓", 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.items, parseTrayMenuConfig(c.config));
  }
}

TEST(TrayMenuTest, CommandNumbersReadLikeTheirDecimalPrefix) {
  struct Case {
    std::u16string token;
    int number;
  };
  // Out-of-range tokens clamp to INT_MAX or INT_MIN instead of wrapping. "- 1" reads as 0 because
  // no digit follows the sign directly.
  const Case cases[] = {{u"5", 5},          {u"  42", 42},      {u"\t-3", -3},
                        {u"+7", 7},         {u"12abc", 12},     {u"abc", 0},
                        {u"", 0},           {u"- 1", 0},        {u"99999999999", INT_MAX},
                        {u"-99999999999", INT_MIN}};
  for (const Case& c : cases) {
    // The trace narrows each UTF-16 unit to char, which reads correctly for the ASCII tokens used
    // here.
    SCOPED_TRACE(std::string(c.token.begin(), c.token.end()));
    EXPECT_EQ(c.number, parseMenuCommand(c.token));
  }
}

}  // namespace
}  // namespace veltrisko
