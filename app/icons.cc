/*
 * Makes the SVG icons compiled into the program visible to GTK's default icon theme once per
 * process and sets the start icon as every window's default. renderProgramIcon instead reads one
 * SVG straight from the compiled-in resources at a square size.
 */
#include "app/icons.h"

#include <gtk/gtk.h>

#include <string>

extern "C" void veltrisko_icons_register_resource(void);

namespace veltrisko {
namespace {

constexpr char kIconResourceRoot[] = "/veltrisko/icons";
constexpr char kIconResourceFolder[] = "/veltrisko/icons/scalable/apps/";

}  // namespace

void registerProgramIcons() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  veltrisko_icons_register_resource();
  // Icons are looked up below this root, in its scalable/apps folder, where the compiled-in SVG
  // files lie.
  gtk_icon_theme_add_resource_path(gtk_icon_theme_get_default(), kIconResourceRoot);
  gtk_window_set_default_icon_name(kIconStart);
}

GdkPixbuf* renderProgramIcon(const char* name, int size) {
  // For example "veltrisko-on" becomes "/veltrisko/icons/scalable/apps/veltrisko-on.svg".
  const std::string path = std::string(kIconResourceFolder) + name + ".svg";
  return gdk_pixbuf_new_from_resource_at_scale(path.c_str(), size, size, TRUE, nullptr);
}

}  // namespace veltrisko
