// vt_xclose CLASS: asks a top-level window of that WM_CLASS to close, as a
// window manager's close button would. Used by the end-to-end tests, which
// run without a window manager. Prints true, false or unknown.
#include <cstdio>

#include "app/x11_windows.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vt_xclose CLASS\n");
    return 2;
  }
  auto r = veltrisko::closeTopLevelByClass("", argv[1], std::chrono::milliseconds(50));
  std::puts(!r ? "unknown" : (*r ? "true" : "false"));
  return 0;
}
