/*
 * Builds the service's packet-filter ruleset from the sockets that listen on the transparent port.
 * planRedirect runs targetFor once for each address family, keeping a family only when it has a
 * single owner whose group resolves to a safe path. redirectRuleset first writes a return rule for
 * each distinct filter group. It then writes each family's redirect and UDP reject rules, and
 * fills both lists into kRulesetTemplate.
 */
#include "service/redirect_rules.h"

#include <sys/socket.h>

#include <string>

#include "service/templates.h"

namespace veltrisko::service {
namespace {

// Only sockets of this family that take loopback connections count. The first one fixes the owner,
// and any later socket with a different uid or cgroup id drops the whole family.
std::optional<RedirectTarget> targetFor(int family, const std::vector<ListeningSocket>& listeners,
                                        const CgroupResolver& resolve) {
  std::optional<ListeningSocket> first;
  for (const ListeningSocket& s : listeners) {
    if (s.family != family || !s.takesLoopback()) continue;
    if (!first) {
      first = s;
    } else if (s.uid != first->uid || s.cgroup_id != first->cgroup_id) {
      return std::nullopt;  // two owners: whose programs would it be?
    }
  }
  // A cgroup id of 0 is treated as no group.
  if (!first || first->cgroup_id == 0) return std::nullopt;
  Result<std::string> path = resolve(first->cgroup_id);
  // The path is checked after resolving, so a group name with quotes or newlines, or the empty
  // root path, leaves the family direct.
  if (!path.isOk() || !isSafeCgroupPath(*path)) return std::nullopt;
  return RedirectTarget{first->uid, *path};
}

// Counts path components as slashes plus one. For example, "user.slice/user-1000.slice/app.scope"
// has two slashes, giving 3. The count is only right because isSafeCgroupPath rejects leading,
// trailing and doubled slashes.
size_t levels(std::string_view path) {
  size_t n = 1;
  for (char c : path) n += c == '/';
  return n;
}

}  // namespace

bool isSafeCgroupPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  for (char c : path) {
    // A byte of 0x80 or above falls outside 0x20..0x7e whether char is signed or not, so non-ASCII
    // paths are rejected.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return path.find("//") == std::string_view::npos;
}

RedirectPlan planRedirect(uint16_t port, const std::vector<ListeningSocket>& listeners,
                          const CgroupResolver& resolve) {
  RedirectPlan plan;
  plan.port = port;
  plan.ipv4 = targetFor(AF_INET, listeners, resolve);
  plan.ipv6 = targetFor(AF_INET6, listeners, resolve);
  return plan;
}

std::string redirectRuleset(const RedirectPlan& plan) {
  std::string redirect;
  std::string quic;
  std::vector<std::string> excluded;
  // When IPv4 and IPv6 share one filter group, the exclusion is written only once. The same rule
  // goes into both chains.
  for (const auto* target : {&plan.ipv4, &plan.ipv6}) {
    if (!*target) continue;
    const std::string& group = (*target)->filter_cgroup;
    bool seen = false;
    for (const std::string& e : excluded) seen = seen || e == group;
    if (seen) continue;
    excluded.push_back(group);
    const std::string rule = "\t\tsocket cgroupv2 level " + std::to_string(levels(group)) + " \"" +
                             group + "\" return\n";
    redirect += rule;
    quic += rule;
  }
  const std::string port = std::to_string(plan.port);
  for (const auto& [target, family] :
       {std::pair{&plan.ipv4, "ipv4"}, std::pair{&plan.ipv6, "ipv6"}}) {
    if (!*target) continue;
    // Matching on the listener's uid limits the rules to that user's sockets.
    const std::string who =
        std::string("\t\tmeta nfproto ") + family + " meta skuid " + std::to_string((*target)->uid);
    redirect += who + " tcp dport { 80, 443 } redirect to :" + port + "\n";
    // Drops that user's UDP port 443 traffic with a reject.
    quic += who + " udp dport 443 reject\n";
  }
  // Without the last newline the chain body keeps a line of its own.
  if (!redirect.empty()) redirect.pop_back();
  if (!quic.empty()) quic.pop_back();
  // Markers are taken from the template only, so replacement text containing '@' is inserted
  // literally.
  return fillTemplate(
      kRulesetTemplate,
      {{"TABLE", kServiceName}, {"REDIRECT_RULES", redirect}, {"QUIC_RULES", quic}});
}

std::string removeTableCommands() {
  // Declared with the flag it has: a table's owner flag cannot change.
  const std::string table = "table inet " + std::string(kServiceName);
  return table + " { flags owner; }\ndelete " + table + "\n";
}

std::string deleteTableCommand() { return "delete table inet " + std::string(kServiceName) + "\n"; }

}  // namespace veltrisko::service
