#pragma once

// The packet-filter rules of the "veltrisk" service: from the sockets that
// listen on the filter's transparent port to the ruleset that sends the
// listening user's web connections there.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "platform/listening_sockets.h"

namespace veltrisko::service {

// The service's name; its nftables table has the same name (family inet).
inline constexpr std::string_view kServiceName = "veltrisk";

// Whose connections of one address family are redirected.
struct RedirectTarget {
  // The user who owns the listener: only that user's programs are redirected.
  uint32_t uid = 0;
  // The listener's control group, relative to the unified hierarchy's root:
  // connections opened from it (the filter's own) are left alone, so they
  // never come back to the filter.
  std::string filter_cgroup;
  friend bool operator==(const RedirectTarget&, const RedirectTarget&) = default;
};

struct RedirectPlan {
  uint16_t port = 0;
  // Nothing: that family's connections go direct.
  std::optional<RedirectTarget> ipv4;
  std::optional<RedirectTarget> ipv6;
  friend bool operator==(const RedirectPlan&, const RedirectPlan&) = default;
};

// Whether a control-group path may be written into a ruleset: printable
// ASCII without quotes or backslashes, relative, and not the root group
// (which holds every process, so excluding it would exclude everybody).
bool isSafeCgroupPath(std::string_view path);

// Finds the group path of a control-group id (platform: cgroupPathById).
using CgroupResolver = std::function<Result<std::string>(uint64_t id)>;

// The plan for the sockets listening on `port`. A family is redirected when
// its listeners that take loopback connections all belong to one user and
// one control group whose path resolves and is safe; anything else (no
// listener, several owners, an unknown group) leaves the family direct.
RedirectPlan planRedirect(uint16_t port, const std::vector<ListeningSocket>& listeners,
                          const CgroupResolver& resolve);

// The ruleset text (nft -f syntax) that replaces the service's table with
// one that carries out `plan`, in a single transaction. A plan without
// targets gives the table with empty chains.
std::string redirectRuleset(const RedirectPlan& plan);

// Commands that delete the service's table, for its owner; they succeed
// whether or not it exists.
std::string removeTableCommands();

// Commands that delete the service's table from outside; they fail when it
// does not exist.
std::string deleteTableCommand();

}  // namespace veltrisko::service
