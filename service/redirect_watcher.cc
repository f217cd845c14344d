/*
 * Keeps the loaded packet-filter ruleset in step with whatever listens on the port. start loads an
 * idle plan that carries only the port, poll builds a plan from the listening sockets and reloads
 * only when it differs from loaded_, and stop loads commands that remove the table. Every load
 * writes the ruleset to ruleset_path_ atomically first, then hands that path to deps_.load, and
 * records the plan in loaded_ and logs it only when both succeed. start, poll and stop are meant
 * to be called in turn from one thread.
 */
#include "service/redirect_watcher.h"

#include <cstdio>

#include "platform/cgroups.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace veltrisko::service {
namespace {

// Builds the log line with one part per family, joined by "; ", for example "IPv4: user 1000's web
// connections to port 8422 (filter in "app-42.scope"); IPv6: direct".
std::string describe(const RedirectPlan& plan) {
  std::string text;
  for (const auto& [target, family] :
       {std::pair{&plan.ipv4, "IPv4"}, std::pair{&plan.ipv6, "IPv6"}}) {
    if (!text.empty()) text += "; ";
    text += family;
    if (*target)
      text += ": user " + std::to_string((*target)->uid) + "'s web connections to port " +
              std::to_string(plan.port) + " (filter in \"" + (*target)->filter_cgroup + "\")";
    else
      text += ": direct";
  }
  return text;
}

}  // namespace

// Fills in defaults for listeners, resolve and log when they are left empty; load gets no default,
// so the caller must set it.
RedirectWatcher::RedirectWatcher(uint16_t port, std::string ruleset_path, RedirectWatcherDeps deps)
    : port_(port), ruleset_path_(std::move(ruleset_path)), deps_(std::move(deps)) {
  if (!deps_.listeners) deps_.listeners = listeningTcpSockets;
  if (!deps_.resolve) deps_.resolve = [](uint64_t id) { return cgroupPathById(id); };
  if (!deps_.log)
    deps_.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

Status RedirectWatcher::load(const RedirectPlan& plan) {
  Status s = writeFileAtomically(ruleset_path_, redirectRuleset(plan));
  // The file is written before it is loaded, so after a successful load the file on disk shows the
  // rules in effect.
  if (s.isOk()) s = deps_.load(ruleset_path_);
  if (s.isOk()) {
    loaded_ = plan;
    deps_.log(describe(plan));
  }
  return s;
}

Status RedirectWatcher::start() {
  RedirectPlan idle;
  idle.port = port_;
  loaded_.reset();
  return load(idle);
}

Status RedirectWatcher::poll() {
  Result<std::vector<ListeningSocket>> listeners = deps_.listeners(port_);
  RedirectPlan plan;
  plan.port = port_;
  // Without an answer about the listener, nothing is redirected.
  if (listeners.isOk()) plan = planRedirect(port_, *listeners, deps_.resolve);
  // When the plan is unchanged nothing is reloaded, but a failed query for listeners still returns
  // its error.
  if (loaded_ && *loaded_ == plan) return listeners.status();
  Status s = load(plan);
  if (s.isOk()) return listeners.status();
  deps_.log("rules not loaded: " + s.toString());
  RedirectPlan idle;
  idle.port = port_;
  // A ruleset loads in one transaction: after a failure the rules loaded
  // before are still there, and loaded_ still names them.
  if (plan != idle) {
    // The fallback runs only when the refused plan was not already the idle one. If the fallback
    // succeeds, loaded_ becomes idle and a later poll retries the plan; if it fails, loaded_ keeps
    // the old plan and the change is also retried.
    if (Status fallback = load(idle); !fallback.isOk())
      deps_.log("empty table not loaded either: " + fallback.toString());
  }
  // Returns the first load's failure, not the fallback's.
  return s;
}

Status RedirectWatcher::stop() {
  // Uses the same write-then-load steps as load(), but on success clears loaded_ instead of
  // recording a plan.
  Status s = writeFileAtomically(ruleset_path_, removeTableCommands());
  if (s.isOk()) s = deps_.load(ruleset_path_);
  if (s.isOk()) {
    loaded_.reset();
    deps_.log("table removed: connections go direct");
  }
  return s;
}

}  // namespace veltrisko::service
