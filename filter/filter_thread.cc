#include "filter/filter_thread.h"

#include <charconv>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "filter/filter_settings.h"
#include "platform/paths.h"
#include "platform/run_program.h"
#include "platform/thread_messages.h"

namespace veltrisko {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(1000);

// The certificate databases of the user's Firefox profiles, where the
// installer puts the root (~/.mozilla/firefox/*/cert9.db).
std::set<std::string> firefoxCertDatabases() {
  std::set<std::string> found;
  std::error_code error;
  std::filesystem::directory_iterator it(homeFolder() + "/.mozilla/firefox", error);
  for (int i = 0; !error && it != std::filesystem::directory_iterator() && i < 1000;
       it.increment(error), ++i) {
    std::filesystem::path db = it->path() / "cert9.db";
    if (std::filesystem::is_regular_file(db, error)) found.insert(db.string());
    error.clear();
  }
  return found;
}

// After a start-up failure the thread ends, but launcher protection goes on
// for the rest of the process, as the window does. Never freed: the watcher
// threads end with the process.
void keepForTheProcess(std::shared_ptr<void> object) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(object));
}

// A port setting: REG_DWORD, or REG_SZ in decimal; `fallback` when missing
// or not a port.
uint16_t portSetting(RegistryStore& store, std::string_view name, uint16_t fallback) {
  Result<RegValue> value = store.readValue(RegHive::kCurrentUser, kSettingsKeyPath, name);
  if (!value.isOk()) return fallback;
  if (value->type == RegType::kDword)
    return value->dword <= 0xFFFF ? static_cast<uint16_t>(value->dword) : fallback;
  const std::string& text = value->text;
  unsigned port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || port > 0xFFFF)
    return fallback;
  return static_cast<uint16_t>(port);
}

}  // namespace

uint16_t proxyPortSetting(RegistryStore& store) {
  return portSetting(store, kProxyPortValue, kDefaultProxyPort);
}

uint16_t transparentPortSetting(RegistryStore& store) {
  // The service's rules need a fixed port: 0 ("any") means the default.
  uint16_t port = portSetting(store, kTransparentPortValue, kDefaultTransparentPort);
  return port == 0 ? kDefaultTransparentPort : port;
}

bool startDetached(const std::string& program, const std::string& argument) {
  if (!isExecutableFile(program)) return false;
  Result<pid_t> started = spawnProgram({program, argument}, std::string());
  if (!started) return false;
  releaseProgram(*started);
  return true;
}

int filterThreadMain(const FilterThreadOptions& options) {
  ensureThreadMessageQueue();
  auto report = [&](std::string_view code) {
    if (options.report_error) options.report_error(code);
  };

  std::shared_ptr<RegistryStore> store = options.store ? options.store : defaultRegistryStore();
  // Step 1: the shortcut cleaner, unless the user switched it off.
  std::shared_ptr<void> shortcut_cleaner;
  auto applyShortcutsProtection = [&] {
    if (!options.make_shortcut_cleaner) return;
    const bool on = shortcutsProtectionSetting(*store);
    if (on && !shortcut_cleaner) shortcut_cleaner = options.make_shortcut_cleaner();
    if (!on) shortcut_cleaner.reset();
  };
  applyShortcutsProtection();

  std::string folder = options.program_folder;
  bool have_folder = !folder.empty();
  if (!have_folder) {
    Result<std::string> exe =
        options.find_program_folder ? options.find_program_folder() : executableFolder();
    if (exe.isOk() && !exe->empty()) {
      folder = *exe;
      have_folder = true;
    }
  }
  // Without a program folder no list is loaded (never from the current folder).
  const std::filesystem::path program_folder = folder;
  const std::filesystem::path data_folder =
      have_folder ? std::filesystem::path(programDataFolder(folder)) : std::filesystem::path();
  // Bases shipped with the program, read when the data folder has none.
  const std::filesystem::path shipped_folder =
      data_folder == program_folder ? std::filesystem::path() : program_folder;

  auto filter = std::make_unique<VtHttpFilter>();
  filter->setSuspectReportSink(options.suspect_report);
  // List loading failures are silent: a missing list is an empty one.
  auto loadUrlBases = [&] {
    if (have_folder) filter->loadUrlBases(data_folder, urlBaseKeySetting(*store), shipped_folder);
  };
  if (have_folder) (void)filter->loadWhiteList(data_folder);
  loadUrlBases();
  filter->loadSettings(*store);

  nf_adjustProcessPriviledges();
  if (!pf_init(filter.get(), options.working_folder.c_str())) {
    report("002");
    if (shortcut_cleaner) keepForTheProcess(std::move(shortcut_cleaner));
    return 0;
  }
  pf_setRootSSLCertSubject(kRootCertificateSubject);

  // The installer gets the root certificate once the layer has made it (on
  // the first start it does not exist before pf_init). It is not waited for,
  // and whether it started does not matter.
  auto startInstaller = [&] {
    const std::string installer = folder + "/" + kCertificateInstaller;
    const std::string certificate = pf_getRootSSLCertFileName();
    if (options.start_installer)
      options.start_installer(installer, certificate);
    else
      (void)startDetached(installer, certificate);
  };
  std::set<std::string> firefox_databases = firefoxCertDatabases();
  auto next_profile_check = std::chrono::steady_clock::now() + options.profile_check_interval;
  if (have_folder) startInstaller();

  const uint16_t transparent_port = options.transparent_port.has_value()
                                        ? *options.transparent_port
                                        : transparentPortSetting(*store);
  if (nf_init(kDriverName, pf_getNFEventHandler(), proxyPortSetting(*store), transparent_port) !=
      kNfStatusSuccess) {
    pf_free();
    report("001");
    if (shortcut_cleaner) keepForTheProcess(std::move(shortcut_cleaner));
    return 0;
  }
  NF_RULE rule{};
  rule.filtering_flag = kNfRuleFilter;
  (void)nf_addRule(&rule, 1);
  if (options.serving) options.serving(*filter, nf_getListenPort());

  bool stopping = false;
  while (!stopping) {
    ThreadMessage msg;
    bool got = peekThreadMessage(msg) || waitThreadMessage(msg, kPollInterval);
    while (got) {
      switch (msg.message) {
        case WM_FILTER_STOP:
          nf_free();
          pf_free();
          stopping = true;
          break;
        case WM_FILTER_UPDATE_OPTIONS:
          filter->loadSettings(*store);
          applyShortcutsProtection();
          break;
        case WM_FILTER_UPDATE_RULES:
          loadUrlBases();
          break;
        case WM_FILTER_UPDATE_WHITELIST:
          if (have_folder) (void)filter->loadWhiteList(data_folder);
          break;
        default:
          break;  // taken off the queue and ignored
      }
      if (options.served) options.served(msg.message);
      got = peekThreadMessage(msg);
    }
    // After a stop, the messages already queued have been served; the
    // thread rests once more before it ends, as the idle loop would.
    if (stopping) std::this_thread::sleep_for(kPollInterval);
    if (!stopping && have_folder && std::chrono::steady_clock::now() >= next_profile_check) {
      next_profile_check = std::chrono::steady_clock::now() + options.profile_check_interval;
      std::set<std::string> now = firefoxCertDatabases();
      bool fresh = false;
      for (const std::string& db : now) fresh = fresh || !firefox_databases.contains(db);
      firefox_databases = std::move(now);
      if (fresh) startInstaller();
    }
  }
  // The layer is freed: no event reaches the filter object any more.
  filter.reset();
  shortcut_cleaner.reset();
  return 0;
}

uint32_t startFilterThread(FilterThreadOptions options) {
  std::promise<uint32_t> id;
  std::future<uint32_t> ready = id.get_future();
  std::thread([options = std::move(options), id = std::move(id)]() mutable {
    ensureThreadMessageQueue();
    id.set_value(currentThreadId());
    filterThreadMain(options);
  }).detach();
  return ready.get();
}

}  // namespace veltrisko
