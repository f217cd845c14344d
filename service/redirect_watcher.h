#pragma once

// The service's main work: keeps the redirect rules in step with the filter's
// transparent listener. While a user's filter listens on the port, that
// user's web connections are redirected to it; as soon as it stops listening
// (it ended, crashed or was killed) the rules go and connections go direct.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/listening_sockets.h"
#include "service/redirect_rules.h"

namespace veltrisko::service {

struct RedirectWatcherDeps {
  // The sockets listening on the port. Default: listeningTcpSockets.
  std::function<Result<std::vector<ListeningSocket>>(uint16_t port)> listeners;
  // Default: cgroupPathById under kUnifiedCgroupRoot.
  CgroupResolver resolve;
  // Loads the ruleset file at the path (what `nft -f` does). Required.
  std::function<Status(const std::string& path)> load;
  // One line about each change, for the service's log. Default: stderr.
  std::function<void(const std::string& line)> log;
};

// Not thread-safe: one thread calls start, poll and stop in turn.
class RedirectWatcher {
 public:
  // `ruleset_path`: where each generated ruleset is written before it is
  // loaded (the file shows what is loaded now).
  RedirectWatcher(uint16_t port, std::string ruleset_path, RedirectWatcherDeps deps);

  // Loads the service's table without redirect rules.
  Status start();
  // Looks at the listeners once and loads new rules when the plan changed.
  // When rules cannot be loaded, the table without redirect rules is loaded
  // instead, so a failure never keeps connections going to a listener that
  // has gone. Returns the failure, ok when nothing failed.
  Status poll();
  // Deletes the table.
  Status stop();

  // The plan whose rules are loaded; nothing before start or after a
  // failure to load even the empty table.
  const std::optional<RedirectPlan>& loaded() const { return loaded_; }

 private:
  Status load(const RedirectPlan& plan);

  uint16_t port_;
  std::string ruleset_path_;
  RedirectWatcherDeps deps_;
  std::optional<RedirectPlan> loaded_;
};

}  // namespace veltrisko::service
