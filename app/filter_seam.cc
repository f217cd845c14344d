#include "app/filter_seam.h"

#include <future>
#include <thread>

#include "app/error_report.h"
#include "app/main_window_endpoint.h"
#include "base/text.h"
#include "filter/filter_thread.h"
#include "platform/registry_store.h"
#include "platform/thread_messages.h"
#include "service/driver_service.h"
#include "shortcuts/shortcut_cleaner.h"

namespace veltrisko {

static_assert(kWmFilterStop == WM_FILTER_STOP && kWmFilterUpdateOptions == WM_FILTER_UPDATE_OPTIONS &&
              kWmFilterUpdateRules == WM_FILTER_UPDATE_RULES &&
              kWmFilterUpdateWhitelist == WM_FILTER_UPDATE_WHITELIST);

uint32_t startEngineFilterThread() {
  FilterThreadOptions options;
  options.report_error = [](std::string_view code) { ReportError(code); };
  options.make_shortcut_cleaner = [] { return std::make_shared<ShortcutCleaner>(); };
  options.suspect_report = [](std::string report) {
    // The result does not matter: a report nobody takes is dropped.
    (void)deliverCopyData(kCopyDataSuspectReport, utf8ToUtf16(report));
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

uint32_t startIdleFilterThread() {
  std::promise<uint32_t> id;
  std::future<uint32_t> ready = id.get_future();
  std::thread([id = std::move(id)]() mutable {
    ensureThreadMessageQueue();
    id.set_value(currentThreadId());
    ThreadMessage msg;
    for (;;) {
      if (waitThreadMessage(msg, std::chrono::seconds(1)) && msg.message == kWmFilterStop) break;
    }
  }).detach();
  return ready.get();
}

}  // namespace veltrisko
