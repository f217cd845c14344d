#pragma once

// The filter thread: builds the filter object, loads its lists and settings,
// starts the certificate installer and the interception layer, then serves
// reload and stop requests that arrive as thread messages until told to stop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "filter/filter_messages.h"
#include "filter/suspect_collector.h"
#include "filter/vt_http_filter.h"
#include "platform/registry_store.h"

namespace veltrisko {

// The setting that names the proxy's port (REG_DWORD, or REG_SZ in decimal);
// kDefaultProxyPort when missing or not a port. 0 takes any free port.
inline constexpr std::string_view kProxyPortValue = "proxy_port";

// The setting that names the port of the filter's transparent listener, where
// the "veltrisk" service sends redirected connections (same forms);
// kDefaultTransparentPort when missing, 0 or not a port.
inline constexpr std::string_view kTransparentPortValue = "transparent_port";
inline constexpr uint16_t kDefaultTransparentPort = 8422;

// The protocol layer's working folder, the root certificate's name and the
// driver name handed to the layer.
inline constexpr const wchar_t* kFilterWorkingFolder = L"veltriskofilterTemp";
inline constexpr const char* kRootCertificateSubject = "NetFilterSDK";
inline constexpr const char* kDriverName = "veltrisk";
// The certificate installer beside the program.
inline constexpr const char* kCertificateInstaller = "import_root_cert";

struct FilterThreadOptions {
  // The settings; null: the user's store (defaultRegistryStore()).
  std::shared_ptr<RegistryStore> store;
  // The folder with the shipped rule bases and the certificate installer;
  // empty: the executable's folder. The exception list, user rule files and
  // downloaded bases are in programDataFolder(program_folder), which is the
  // same folder when it is writable; a rule base missing there is read from
  // the program folder. When neither folder is known, no list is loaded
  // (never from the current folder) and no installer starts.
  std::string program_folder;
  // Finds the executable's folder; null: executableFolder().
  std::function<Result<std::string>()> find_program_folder;
  // The protocol layer's working folder (a relative name lives in the
  // user's configuration folder).
  std::wstring working_folder = kFilterWorkingFolder;
  // Hands an error code ("001", "002") to the user interface.
  std::function<void(std::string_view code)> report_error;
  // Receives the suspect collector's reports; null: they are dropped.
  SuspectCollector::ReportSink suspect_report;
  // Makes the browser shortcut cleaner, first thing, when
  // "shortcutsProtection" is on; it lives until the thread ends or the
  // setting is switched off (read again with the other settings).
  std::function<std::shared_ptr<void>()> make_shortcut_cleaner;
  // Starts the certificate installer; null: the program beside the
  // executable, detached. Gets the installer path and the certificate path.
  std::function<void(const std::string& installer, const std::string& certificate)> start_installer;
  // How often the thread looks for Firefox profiles made since it started
  // the installer (a profile's certificate database appears at Firefox's
  // first start); a new one starts the installer again, so that HTTPS works
  // in a Firefox first started while the program filters.
  std::chrono::milliseconds profile_check_interval = std::chrono::seconds(5);
  // The transparent listener's port (0: any free one); nothing: the
  // "transparent_port" setting. Tests name a free port rather than take the
  // machine's.
  std::optional<uint16_t> transparent_port;
  // Called once the layer filters, with the filter object and the port.
  std::function<void(VtHttpFilter& filter, uint16_t port)> serving;
  // Called after each thread message has been served.
  std::function<void(uint32_t message)> served;
};

// The thread's body. Runs on the calling thread, whose thread message queue
// it serves; returns 0 once WM_FILTER_STOP has been served, or at once after
// a start-up failure (reported as "002" when the protocol layer cannot start,
// "001" when the proxy cannot listen; the transparent listener, for the
// "veltrisk" service's redirected connections, starts too when it can, and
// its failure is silent).
int filterThreadMain(const FilterThreadOptions& options);

// Starts filterThreadMain on a new, detached thread and returns its thread id
// (for postThreadMessage) once its queue exists.
uint32_t startFilterThread(FilterThreadOptions options);

// The ports the settings name.
uint16_t proxyPortSetting(RegistryStore& store);
uint16_t transparentPortSetting(RegistryStore& store);

// Starts `program` with one argument, detached: in a session of its own, no
// handles but the standard ones (input and output on /dev/null), not waited
// for, never a zombie. False when the program could not be started.
bool startDetached(const std::string& program, const std::string& argument);

}  // namespace veltrisko
