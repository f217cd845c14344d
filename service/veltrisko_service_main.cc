// veltrisko-service: installs, removes and runs the "veltrisk" system
// service, which sends the web connections of the user whose filter listens
// on the transparent port through that filter, and lets them go direct as
// soon as it stops listening.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/cgroups.h"
#include "platform/files.h"
#include "platform/nftables_session.h"
#include "platform/paths.h"
#include "platform/run_program.h"
#include "platform/system_services.h"
#include "service/redirect_watcher.h"
#include "service/service_install.h"

namespace veltrisko::service {
namespace {

constexpr const char* kDefaultStateFolder = "/run/veltrisk";
constexpr auto kPollInterval = std::chrono::milliseconds(250);

void usage(FILE* to) {
  std::fprintf(to,
               "usage: veltrisko-service COMMAND [OPTIONS]\n"
               "  install --port N    write the \"veltrisk\" systemd unit for this program and\n"
               "                      the filter's transparent port N, start it at every boot\n"
               "                      and (re)start it now\n"
               "  remove              stop the unit, take it out of the boot and delete it\n"
               "                      (the program's files stay)\n"
               "  watch --port N [--state-dir DIR]\n"
               "                      the unit's process: while a user's filter listens on\n"
               "                      127.0.0.1:N (and [::1]:N), that user's connections to\n"
               "                      TCP ports 80 and 443 go to it; the ruleset in use is\n"
               "                      DIR/veltrisk.nft (default %s)\n"
               "  unload              delete the packet-filter table (after the unit stops)\n"
               "install, remove, watch and unload need root.\n",
               kDefaultStateFolder);
}

bool parsePort(std::string_view text, uint16_t& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return false;
  port = static_cast<uint16_t>(value);
  return true;
}

int fail(std::string_view what, const Status& status) {
  std::fprintf(stderr, "veltrisko-service: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               status.toString().c_str());
  return 1;
}

int watch(uint16_t port, const std::string& state_folder) {
  // On machines that mount the unified hierarchy elsewhere, the packet
  // filter would not find the filter's control group by its path.
  if (Status s = ensureUnifiedCgroupRoot(); !s.isOk()) fail("control groups", s);
  Result<std::unique_ptr<NftablesSession>> session = NftablesSession::open();
  if (!session.isOk()) return fail("nftables", session.status());
  if (Status s = createDirectories(state_folder, 0700); !s.isOk()) return fail(state_folder, s);

  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  RedirectWatcherDeps deps;
  deps.load = [&](const std::string& path) { return (*session)->runFile(path); };
  RedirectWatcher watcher(port, state_folder + "/veltrisk.nft", std::move(deps));
  if (Status s = watcher.start(); !s.isOk()) return fail("loading the table", s);
  notifyServiceReady();
  for (;;) {
    // Failures are logged by the watcher when what is loaded changes.
    (void)watcher.poll();
    timespec wait{0, std::chrono::nanoseconds(kPollInterval).count()};
    int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) break;
  }
  // The table would go with this process anyway; deleting it says so.
  Status s = watcher.stop();
  return s.isOk() ? 0 : fail("removing the table", s);
}

int unload() {
  Result<std::unique_ptr<NftablesSession>> session = NftablesSession::open();
  if (!session.isOk()) return fail("nftables", session.status());
  // Normally the table went with the service's process; one left by a
  // process that did not own it is deleted here.
  Status s = (*session)->run(deleteTableCommand());
  if (s.isOk()) return 0;
  Result<std::string> tables = (*session)->list("list tables inet");
  if (tables.isOk() &&
      tables->find("table inet " + std::string(kServiceName) + "\n") == std::string::npos)
    return 0;
  return fail("removing the table", s);
}

int run(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    usage(stdout);
    return 0;
  }
  uint16_t port = 0;
  std::string state_folder = kDefaultStateFolder;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc && parsePort(argv[i + 1], port)) {
      ++i;
    } else if (arg == "--state-dir" && i + 1 < argc && argv[i + 1][0] == '/') {
      state_folder = argv[++i];
    } else {
      usage(stderr);
      return 2;
    }
  }
  const bool known =
      command == "install" || command == "remove" || command == "watch" || command == "unload";
  if (!known || ((command == "install" || command == "watch") && port == 0)) {
    usage(stderr);
    return 2;
  }
  if (!runsAsRoot()) {
    std::fprintf(stderr, "veltrisko-service: %s needs root\n", argv[1]);
    return 1;
  }
  if (command == "watch") return watch(port, state_folder);
  if (command == "unload") return unload();
  std::unique_ptr<SystemServices> services = systemdServices();
  if (command == "remove") {
    Status s = removeService(std::string(kUnitFolder), *services);
    return s.isOk() ? 0 : fail("remove", s);
  }
  // The unit runs this very program: never a path given by the caller.
  Result<std::string> self = executablePath();
  if (!self.isOk()) return fail("install", self.status());
  // Root runs it at every boot: whoever could replace it would gain root.
  if (Status s = onlyRootCanChange(*self); !s.isOk()) return fail("install", s);
  Status s = installService(*self, port, std::string(kUnitFolder), *services);
  return s.isOk() ? 0 : fail("install", s);
}

}  // namespace
}  // namespace veltrisko::service

int main(int argc, char** argv) { return veltrisko::service::run(argc, argv); }
