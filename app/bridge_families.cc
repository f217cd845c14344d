/*
 * Wires each method family of the page's bridge table to the program's real dependencies, and
 * supplies the save dialog and the choice of settings user that two of those families use.
 * registerBridgeFamilies shares one registry store between the registry, download and identity
 * families. Its stored closures capture the window's address and copies of the window options
 * (command line, filter thread id, post function, driver service), so they rely on the window
 * outliving the table's calls. runSaveFileDialog runs a nested modal loop and passes the confirmed
 * path through withDefaultExtension before handing it back as UTF-16.
 */
#include "app/bridge_families.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "app/error_report.h"
#include "app/main_window.h"
#include "base/text.h"
#include "bridge/bridge_settings.h"
#include "bridge/db/sqlite_gate.h"
#include "bridge/download_methods.h"
#include "bridge/filter_methods.h"
#include "bridge/identity_methods.h"
#include "bridge/process_methods.h"
#include "bridge/registry_methods.h"
#include "bridge/unzip_methods.h"
#include "filter/counters.h"
#include "platform/console_user.h"
#include "platform/paths.h"
#include "platform/registry_store.h"

namespace veltrisko {
namespace {

// Walks every toplevel and keeps the last one that reports itself active; with none active the
// result is null and the dialog opens without a parent. Only the list is freed, not the windows in
// it.
GtkWindow* activeWindow() {
  GtkWindow* active = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next)
    if (gtk_window_is_active(GTK_WINDOW(l->data))) active = GTK_WINDOW(l->data);
  g_list_free(tops);
  return active;
}

}  // namespace

std::string settingsUserSid(const std::function<std::string()>& console_user_sid,
                            const std::function<std::string()>& running_user_sid) {
  // The console callback is asked first; an empty SID or a missing callback falls back to the
  // running user, and with both missing or empty the answer is "". Example: console "" and running
  // "S-1-22-1-1000" give "S-1-22-1-1000".
  std::string sid = console_user_sid ? console_user_sid() : std::string();
  if (sid.empty() && running_user_sid) sid = running_user_sid();
  return sid;
}

std::string withDefaultExtension(std::string chosen, std::string_view default_extension) {
  // Nothing to add without an extension, and no file name to extend on an empty path or one ending
  // in '/'.
  if (default_extension.empty() || chosen.empty() || chosen.back() == '/') return chosen;
  // Only dots after the last slash count. Example: in "/tmp/my.folder/report" the name starts at
  // index 15, no dot follows, so ".txt" is added; a leading dot as in ".hidden" counts as an
  // extension.
  const size_t name_start = chosen.rfind('/') == std::string::npos ? 0 : chosen.rfind('/') + 1;
  if (chosen.find('.', name_start) != std::string::npos) return chosen;
  // "txt" and ".txt" both turn "report" into "report.txt".
  if (default_extension.front() != '.') chosen += '.';
  chosen += default_extension;
  return chosen;
}

std::optional<std::u16string> runSaveFileDialog(const bridge::FileDialogRequest& request) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Save As", activeWindow(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_resizable(GTK_WINDOW(dialog), TRUE);
  // No overwrite prompt: the page decides what to do with an existing file.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);

  // The initial name may carry a folder; the dialog opens in it when it exists.
  std::string name = utf16ToUtf8(request.file_name);
  // Example: "/home/u/a.txt" opens in "/home/u" with name "a.txt"; "/a.txt" opens in "/". A folder
  // that does not exist is skipped, but the name is still stripped of it.
  if (size_t slash = name.rfind('/'); slash != std::string::npos) {
    std::string folder = slash == 0 ? "/" : name.substr(0, slash);
    if (g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    name.erase(0, slash + 1);
  }
  gtk_file_chooser_set_current_name(chooser, name.c_str());

  // Each pair is a filter; a pattern may list several globs separated by ";".
  for (const auto& [description, pattern] : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, utf16ToUtf8(description).c_str());
    const std::string patterns = utf16ToUtf8(pattern);
    size_t start = 0;
    // The "<=" also visits the last segment after the final ';'. Example: "*.txt; *.log" gives
    // "*.txt" and "*.log" after trimming blanks; empty or all-blank segments add no pattern.
    while (start <= patterns.size()) {
      size_t end = patterns.find(';', start);
      if (end == std::string::npos) end = patterns.size();
      std::string glob = patterns.substr(start, end - start);
      glob.erase(0, glob.find_first_not_of(' '));
      glob.erase(glob.find_last_not_of(' ') + 1);
      if (!glob.empty()) gtk_file_filter_add_pattern(filter, glob.c_str());
      start = end + 1;
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }

  std::optional<std::u16string> answer;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // A confirmed dialog can still answer no local file name; the result then stays empty, as on
    // cancel.
    if (gchar* chosen = gtk_file_chooser_get_filename(chooser)) {
      answer = utf8ToUtf16(withDefaultExtension(chosen, utf16ToUtf8(request.default_extension)));
      g_free(chosen);
    }
  }
  gtk_widget_destroy(dialog);
  return answer;
}

void registerBridgeFamilies(bridge::MethodTable& table, MainWindow& window) {
  const MainWindowOptions& options = window.options();
  std::shared_ptr<RegistryStore> store = defaultRegistryStore();
  Result<std::string> exe_folder = executableFolder();
  const bridge::UserPathDeps user_paths = bridge::systemUserPathDeps();
  auto expand_user_path = [user_paths](std::u16string_view path) {
    return bridge::ExpandUserPath(path, user_paths);
  };

  bridge::FileDeps files;
  files.user_paths = user_paths;
  // The command line is copied at registration, so later calls answer the same text.
  files.command_line = [line = options.command_line] { return line; };
  files.save_file_dialog = runSaveFileDialog;
  bridge::registerFileMethods(table, std::move(files));

  bridge::RegistryDeps registry;
  registry.store = store;
  // Deliberately not the console user alone: with nobody at a seat0 console
  // (containers, headless machines) the current-user root would lead to the
  // hive root itself, where the filter never looks. The running user's hive
  // is the one the filter reads as its current user, so what the page writes
  // there takes effect.
  registry.console_user_sid = [] {
    // The running user's SID is fetched only when the console gives none.
    return settingsUserSid(GetActiveConsoleUserSid, [] { return userSid(); });
  };
  bridge::registerRegistryMethods(table, std::move(registry));

  bridge::registerUnzipMethods(table, {.expand_user_path = expand_user_path});

  // The database gate expands user paths with the same dependencies as the ZIP methods.
  window.dbGate().setPathExpander(expand_user_path);
  bridge::registerDbMethods(table, window.dbGate());

  bridge::FilterMethodDeps filter;
  filter.traffic_bytes = [] { return trafficBytes.load(); };
  filter.blocked_url_count = [] { return blockedUrlCount.load(); };
  filter.antiphish_url_count = [] { return antiphishUrlCount.load(); };
  filter.antiphish_block_count = [] { return antiphishBlockCount.load(); };
  // Without the executable's folder the list folder is the empty string.
  filter.list_folder = exe_folder.isOk() ? programDataFolder(*exe_folder) : std::string();
  // The thread id is copied now; it is 0 when start-up got no filter thread.
  filter.post_filter_message = [post = options.post_filter_message,
                                thread = options.filter_thread_id](uint32_t message) {
    if (post) (void)post(thread, message);  // a filter thread that has ended is ignored
  };
  MainWindow* w = &window;  // the table's methods run only while the window lives
  filter.start_window_drag = [w] { w->beginMoveDrag(); };
  filter.refresh_page = [w] {
    // The reload starts once the page's call has returned.
    w->host().runOutsideBridgeCall([w] {
      if (!w->destroyed()) webkit_web_view_reload(w->host().view());
    });
  };
  filter.copy_text = [](std::u16string_view text) {
    const std::string utf8 = utf16ToUtf8(text);
    // The length is the UTF-8 byte count, not the UTF-16 length.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), utf8.c_str(),
                           static_cast<gint>(utf8.size()));
  };
  bridge::registerFilterMethods(table, std::move(filter));

  bridge::DownloadDeps downloads;
  downloads.postToUiThread = window.outsideBridgeCallPoster();
  // Both update settings are read through the shared store and fall back to "" when unset.
  downloads.updateServer = bridge::registrySetting(store, bridge::kUpdateServerSetting, "");
  downloads.updatePublicKey = bridge::registrySetting(store, bridge::kUpdatePublicKeySetting, "");
  bridge::registerDownloadMethods(table, std::move(downloads));

  bridge::registerProcessMethods(table, {});

  bridge::IdentityDeps identity;
  identity.hashKey =
      bridge::registrySetting(store, bridge::kHashKeySetting, bridge::kDefaultHashKey);
  identity.errorCode = errorCodeText;
  // This is the options' wrapper, which runs the blocking service call on a detached thread so the
  // page's call returns at once.
  identity.installDriver = options.driver_service;
  bridge::registerIdentityMethods(table, std::move(identity));
}

}  // namespace veltrisko
