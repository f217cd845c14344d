// veltrisko-proxy-guard: puts the desktop's proxy settings back once the
// desktop program that started it has ended, however it ended. The program
// holds the guard's standard input open; its end is the signal. With
// --restore it puts them back at once (by hand, after a crash).

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "platform/desktop_settings.h"
#include "service/desktop_proxy.h"

int main(int argc, char** argv) {
  const bool now = argc == 2 && std::strcmp(argv[1], "--restore") == 0;
  const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
  if (argc > 2 || (argc == 2 && !now)) {
    std::fprintf(help ? stdout : stderr,
                 "usage: veltrisko-proxy-guard [--restore]\n"
                 "Waits for the end of its standard input (held by the desktop program), then\n"
                 "puts back the desktop proxy settings the program saved; --restore: at once.\n");
    return help ? 0 : 2;
  }
  // The end of the session or a terminal's signals end the program first;
  // the guard ends right after it by itself.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_IGN);
  if (!now) {
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
  }
  std::unique_ptr<veltrisko::DesktopSettings> settings = veltrisko::gioDesktopSettings();
  veltrisko::service::DesktopProxy proxy(veltrisko::service::desktopProxyOptions(settings.get()));
  veltrisko::Status s = proxy.restore();
  if (!s.isOk()) std::fprintf(stderr, "veltrisko-proxy-guard: %s\n", s.toString().c_str());
  return s.isOk() ? 0 : 1;
}
