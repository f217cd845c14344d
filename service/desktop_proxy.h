#pragma once

// The desktop's proxy settings while protection is on: GNOME's
// org.gnome.system.proxy (GSettings, which Chromium and Firefox follow by
// default), KDE's kioslaverc, and an environment.d entry for programs of
// sessions started later all point at the filter's proxy on 127.0.0.1. What
// was there before is saved first, in a file, and put back exactly when
// protection goes off, the program ends or the filter cannot start; after a
// crash the next start puts it back from that file.
//
// A user who set a proxy of their own keeps it: the proxy is recorded
// (userProxy()), and the settings point at the filter only when the filter
// forwards to it (chain_to_user_proxy); otherwise nothing is changed.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "netfilter/netfilter.h"
#include "platform/desktop_settings.h"

namespace veltrisko::service {

// The program that puts the settings back once the desktop program ended
// (however it ended), beside the desktop program.
inline constexpr const char* kProxyGuardProgramName = "veltrisko-proxy-guard";

// A proxy the user set before protection was switched on.
struct UserProxy {
  std::string source;          // "GNOME", "KDE" or "environment"
  std::string http;            // as that source writes it; "" when not set
  std::string https;           // the same
  std::string autoconfig_url;  // proxy auto-configuration address, if any
  friend bool operator==(const UserProxy&, const UserProxy&) = default;
};

// The proxies the filter forwards to in the user's stead, read from what
// each source writes ("host:port" from GNOME, "http://host port" or
// "http://host:port" from KDE, "http://host:port/" from the environment).
// Nothing when any proxy the user set is one the filter cannot forward to
// (automatic configuration, another scheme than http, user name and
// password, no port): forwarding some and not the others would send part of
// the traffic around the user's proxy.
std::optional<UpstreamProxies> forwardingProxies(const UserProxy& proxy);

struct DesktopProxyOptions {
  // GNOME's settings; null or without the schema: not touched.
  DesktopSettings* settings = nullptr;
  // $XDG_CONFIG_HOME: kioslaverc, environment.d/ and veltrisko/ are there.
  std::string config_home;
  // Whether kioslaverc is written (a KDE session, or the file exists).
  bool kde = false;
  // The environment the user's programs get, for a proxy set there
  // (http_proxy and the like). Default: this process's environment.
  std::function<std::optional<std::string>(const char* name)> environment;
  // Asked when the user has a proxy of their own: true when the filter will
  // forward to it, so that the settings may point at the filter; false (and
  // when unset) leaves the user's settings as they are.
  std::function<bool(const UserProxy&)> chain_to_user_proxy;
};

// Called on: any thread; the calls are serialised.
class DesktopProxy {
 public:
  explicit DesktopProxy(DesktopProxyOptions options);

  // Points the settings at http://127.0.0.1:`port`. The first time, saves
  // what was there; while settings are saved (applied before, or left by a
  // crash) only the values are written again, so the saved ones stay those
  // from before protection. When a change fails, what was there is put back
  // and the failure returned.
  Status apply(uint16_t port);

  // Puts back what was saved and deletes the saved file; ok when nothing is
  // saved. A value the user changed in the meantime is left as the user set
  // it. When something cannot be put back the file stays for the next try.
  Status restore();

  // Whether settings are saved, i.e. pointed at the filter.
  bool active() const;
  // The user's own proxy, as the last apply found it.
  std::optional<UserProxy> userProxy() const;

  // The file that holds the saved settings.
  std::string savedFile() const;

  // One saved setting (defined with the implementation).
  struct Record;

 private:
  Status applyLocked(uint16_t port);
  std::optional<UserProxy> findUserProxy(uint16_t port);
  std::vector<Record> plan(uint16_t port);
  Status putBack(std::vector<Record>& records);

  DesktopProxyOptions options_;
  mutable std::mutex mutex_;
  std::optional<UserProxy> user_proxy_;
};

// The options for the running user: GSettings as given, $XDG_CONFIG_HOME,
// KDE when XDG_CURRENT_DESKTOP names it or kioslaverc exists.
DesktopProxyOptions desktopProxyOptions(DesktopSettings* settings);

}  // namespace veltrisko::service
