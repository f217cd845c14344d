#include "ui/key_filter.h"

#include <gdk/gdk.h>

namespace veltrisko::ui {

bool hostConsumesKey(uint32_t keyval, uint32_t state) {
  // With Alt held (or for F10) a press is a system key: only Alt+Left and
  // Alt+Right are taken (no history navigation); every other one passes.
  const bool alt = (state & GDK_MOD1_MASK) != 0;
  if (alt || keyval == GDK_KEY_F10) {
    switch (keyval) {
      case GDK_KEY_Left:
      case GDK_KEY_Right:
      case GDK_KEY_KP_Left:
      case GDK_KEY_KP_Right:
        return true;
      default:
        return false;
    }
  }
  switch (keyval) {
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_Refresh:
    case GDK_KEY_Reload:
    case GDK_KEY_Stop:
    case GDK_KEY_Search:
    case GDK_KEY_Favorites:
    case GDK_KEY_HomePage:
    case GDK_KEY_F1:
    case GDK_KEY_F5:
    case GDK_KEY_Help:
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
    case GDK_KEY_Print:
    case GDK_KEY_ZoomIn:
    case GDK_KEY_ZoomOut:
      return true;
    default:
      break;
  }
  if ((state & GDK_CONTROL_MASK) != 0) {
    switch (gdk_keyval_to_upper(keyval)) {
      case GDK_KEY_P:
      case GDK_KEY_O:
      case GDK_KEY_L:
      case GDK_KEY_N:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace veltrisko::ui
