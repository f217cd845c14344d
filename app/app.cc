#include "app/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <thread>

#include "app/icons.h"
#include "app/instance.h"
#include "app/main_window.h"
#include "base/text.h"
#include "filter/filter_settings.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "platform/paths.h"
#include "platform/registry_store.h"
#include "platform/thread_messages.h"
#include "ui/web_host.h"

namespace veltrisko {
namespace {

constexpr char kAutomationFlag[] = "--automation";

// Web engine recent enough for the host (request bodies of custom schemes,
// calls into the page with arguments).
bool isBrowserVersionSupported() {
  ui::EngineVersion v = ui::engineVersion();
  return v.major > 2 || (v.major == 2 && v.minor >= 40);
}

void showInvalidWindow() {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                          GTK_BUTTONS_OK, "Error: invalid window");
  gtk_window_set_title(GTK_WINDOW(box), "actionFromCMD");
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace

int runVeltrisko(int argc, char** argv, const AppSeams& seams) {
  // The executable's folder is the current folder: data files are found
  // beside the program. When the path cannot be read the folder stays.
  if (Result<std::string> folder = executableFolder(); folder.isOk())
    (void)changeCurrentFolder(*folder);

  // The command line is the text after the program path; arguments are
  // joined by one blank. --automation is the host's own and not part of it.
  bool automation = false;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i == 1 && std::string_view(argv[i]) == kAutomationFlag) {
      automation = true;
      continue;
    }
    if (i > (automation ? 2 : 1)) line += ' ';
    line += argv[i];
  }
  const std::u16string command_line = truncateCommandLine(utf8ToUtf16(line));

  const std::string runtime_dir = xdgRuntimeDir();
  (void)createDirectories(runtime_dir, 0700);  // normally there already
  Result<std::optional<int>> lock = acquireInstanceLock(runtime_dir);
  if (!lock.isOk() || !lock->has_value()) {
    // A second instance: hand the command line over and end.
    Status sent = sendToRunningInstance(runtime_dir, 0, command_line, std::chrono::seconds(60));
    if (sent.code() == StatusCode::kNotFound) showInvalidWindow();
    return 0;
  }
  // Listening at once: a second start during this one's start-up (autostart
  // and a click) waits in the socket's backlog until the window serves it,
  // instead of finding no window.
  Result<int> socket = listenInstanceSocket(runtime_dir);
  if (!socket) g_warning("no hand-over socket: %s", socket.status().toString().c_str());
  auto close_socket = [&] {
    if (!socket.isOk()) return;
    closeDescriptor(*socket);
    (void)removeFile(runtime_dir + "/" + kSocketName);  // gone already is fine
  };

  // Ended by the session (log-out) or from a terminal: the ordinary end,
  // which puts the desktop's proxy settings back (handled once the main
  // loop runs; taken from here on, so no end skips it).
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
  // Desktop proxy settings that a killed run left pointing at its filter
  // come back before anything else; from here on, however this run ends,
  // the settings it changes come back too.
  restoreDesktopProxy();
  guardDesktopProxy();

  if (line == "installDriver") {
    if (seams.driver_service) seams.driver_service(true);
  } else if (line == "uninstallDriver") {
    if (seams.driver_service) seams.driver_service(false);
    close_socket();
    return 0;
  }

  // Protection is on at the first start: written before the filter reads it.
  if (Status s = writeMissingProtectionSettings(*defaultRegistryStore()); !s.isOk())
    g_warning("protection settings: %s", s.toString().c_str());

  const uint32_t filter_thread_id = seams.start_filter_thread ? seams.start_filter_thread() : 0;

  // The window class and name the hand-over and my_closeWindow look for.
  g_set_prgname(kMainWindowName);
  gdk_set_program_class(kMainWindowName);
  if (!gtk_init_check(&argc, &argv)) {
    restoreDesktopProxy();
    close_socket();
    return 0;
  }
  // The web engine takes no process-wide feature settings; the check only
  // tells whether the host can work as intended.
  if (!isBrowserVersionSupported()) g_warning("web engine older than 2.40");
  registerProgramIcons();

  bridge::MethodTable table;
  MainWindowOptions options;
  options.register_families = seams.register_families;
  // The page's call returns at once; the service program (and the password
  // prompt) runs beside the window.
  options.driver_service = [driver_service = seams.driver_service](bool install) {
    if (driver_service)
      std::thread([driver_service, install] { driver_service(install); }).detach();
  };
  options.automation = automation;
  options.command_line = command_line;
  options.filter_thread_id = filter_thread_id;
  options.post_filter_message = [](uint32_t thread, uint32_t msg) {
    return postThreadMessage(thread, msg, 0, 0);
  };
  options.instance_socket = socket.isOk() ? *socket : -1;
  {
    auto window = std::make_unique<MainWindow>(&table, std::move(options));
    gtk_main();
  }
  restoreDesktopProxy();
  // The filter thread and other workers are not waited for.
  close_socket();
  closeDescriptor(**lock);
  return 0;
}

}  // namespace veltrisko
