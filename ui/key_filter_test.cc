/*
 * A table test for hostConsumesKey. Each case names a key value, a modifier mask and whether the
 * host should take the press. The cases cover F5 and F1 with and without Ctrl, Ctrl letters in
 * either case, the Alt history arrows, an Alt press that passes, dedicated browser keys, and keys
 * left to the page such as Backspace and Enter.
 */
#include "ui/key_filter.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

namespace veltrisko::ui {
namespace {

TEST(KeyFilterTest, Table) {
  struct Case {
    const char* what;
    uint32_t keyval;
    uint32_t state;
    bool consumed;
  };
  const Case cases[] = {
      {"F5", GDK_KEY_F5, 0, true},
      {"Ctrl+F5", GDK_KEY_F5, GDK_CONTROL_MASK, true},
      {"F1", GDK_KEY_F1, 0, true},
      {"Ctrl+P", GDK_KEY_p, GDK_CONTROL_MASK, true},
      {"Ctrl+Shift+P", GDK_KEY_P, GDK_CONTROL_MASK | GDK_SHIFT_MASK, true},
      {"Ctrl+O", GDK_KEY_o, GDK_CONTROL_MASK, true},
      {"Ctrl+L", GDK_KEY_l, GDK_CONTROL_MASK, true},
      {"Ctrl+N", GDK_KEY_n, GDK_CONTROL_MASK, true},
      {"P alone types", GDK_KEY_p, 0, false},
      {"Ctrl+A passes", GDK_KEY_a, GDK_CONTROL_MASK, false},
      {"Alt+Left", GDK_KEY_Left, GDK_MOD1_MASK, true},
      {"Alt+Right", GDK_KEY_Right, GDK_MOD1_MASK, true},
      {"Alt+F5 is a system key and passes", GDK_KEY_F5, GDK_MOD1_MASK, false},
      {"Left alone moves the caret", GDK_KEY_Left, 0, false},
      {"browser Back", GDK_KEY_Back, 0, true},
      {"browser Reload", GDK_KEY_Refresh, 0, true},
      {"Print", GDK_KEY_Print, 0, true},
      {"Backspace is left to the page", GDK_KEY_BackSpace, 0, false},
      {"Enter", GDK_KEY_Return, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.consumed, hostConsumesKey(c.keyval, c.state));
  }
}

}  // namespace
}  // namespace veltrisko::ui
