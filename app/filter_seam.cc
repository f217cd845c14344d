#include "app/filter_seam.h"

#include <atomic>

#include "app/error_report.h"
#include "app/main_window_endpoint.h"
#include "base/text.h"
#include "filter/filter_thread.h"
#include "netfilter/netfilter.h"
#include "platform/desktop_settings.h"
#include "platform/paths.h"
#include "platform/registry_store.h"
#include "platform/run_program.h"
#include "service/desktop_proxy.h"
#include "service/driver_service.h"
#include "shortcuts/shortcut_cleaner.h"

namespace veltrisko {
namespace {

service::DesktopProxy& desktopProxy() {
  // Lives until the process ends: the filter thread is not waited for.
  static auto* settings = gioDesktopSettings().release();
  static auto* proxy = [] {
    service::DesktopProxyOptions options = service::desktopProxyOptions(settings);
    // A user's own proxy becomes the filter's upstream before the settings
    // point the browsers at the filter; one it cannot forward to stays in
    // the settings, untouched.
    options.chain_to_user_proxy = [](const service::UserProxy& user) {
      std::optional<UpstreamProxies> proxies = service::forwardingProxies(user);
      if (proxies) nf_setUpstreamProxies(*proxies);
      return proxies.has_value();
    };
    return new service::DesktopProxy(std::move(options));
  }();
  return *proxy;
}

// The filter object while the thread serves, for the settings' state.
std::atomic<VtHttpFilter*> serving_filter{nullptr};
std::atomic<uint16_t> proxy_port{0};

// Called on: filter thread.
void followProtection() {
  VtHttpFilter* filter = serving_filter.load();
  // Silent: without the settings, browsers set up by hand still reach the
  // proxy.
  if (filter && filter->filterEnabled()) {
    (void)desktopProxy().apply(proxy_port.load());
    // A user who has no proxy (any more) is served directly.
    if (!desktopProxy().userProxy()) nf_setUpstreamProxies({});
  } else {
    (void)desktopProxy().restore();
  }
}

}  // namespace

void restoreDesktopProxy() { (void)desktopProxy().restore(); }

void guardDesktopProxy() {
  // The guard puts back what is saved once this process has ended; after a
  // normal end nothing is saved any more and it does nothing.
  Result<std::string> folder = executableFolder();
  if (folder.isOk()) (void)startDeathWatch({*folder + "/" + service::kProxyGuardProgramName});
}

uint32_t startEngineFilterThread() {
  FilterThreadOptions options;
  options.report_error = [](std::string_view code) { ReportError(code); };
  options.make_shortcut_cleaner = [] { return std::make_shared<ShortcutCleaner>(); };
  options.suspect_report = [](std::string report) {
    // The result does not matter: a report nobody takes is dropped.
    (void)deliverCopyData(kCopyDataSuspectReport, utf8ToUtf16(report));
  };
  options.serving = [](VtHttpFilter& filter, uint16_t port) {
    proxy_port = port;
    serving_filter = &filter;
    followProtection();
  };
  options.served = [](uint32_t message) {
    if (message == WM_FILTER_STOP) serving_filter = nullptr;
    if (message == WM_FILTER_STOP || message == WM_FILTER_UPDATE_OPTIONS) followProtection();
  };
  return startFilterThread(std::move(options));
}

void installEngineDriverService(bool install) {
  service::DriverServiceOptions options;
  options.port = transparentPortSetting(*defaultRegistryStore());
  // Every failure is silent: without the service the filter is reached
  // through the desktop's proxy settings.
  (void)service::installDriverService(install, options);
}

}  // namespace veltrisko
