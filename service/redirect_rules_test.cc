/*
 * Unit tests for planning and rendering redirect rules. A fixed map from group id to path serves
 * as the resolver. Listener cases cover loopback, any-address and LAN binds, mixed owners, and
 * missing, unsafe or root groups. The rendered ruleset is checked for its table replacement, the
 * order of exclusion and redirect lines, and empty plans.
 */
#include "service/redirect_rules.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>

#include "service/templates.h"

namespace veltrisko::service {
namespace {

// Copies only the given bytes into the front of the address, and every socket listens on 8422.
ListeningSocket listener(int family, std::initializer_list<uint8_t> address, uint32_t uid,
                         uint64_t cgroup) {
  ListeningSocket s;
  s.family = family;
  std::copy(address.begin(), address.end(), s.address.begin());
  s.port = 8422;
  s.uid = uid;
  s.cgroup_id = cgroup;
  return s;
}

const ListeningSocket kV4Loopback = listener(AF_INET, {127, 0, 0, 1}, 1000, 7);
const ListeningSocket kV4Any = listener(AF_INET, {0, 0, 0, 0}, 1000, 7);
const ListeningSocket kV4Lan = listener(AF_INET, {192, 168, 1, 5}, 1000, 7);
const ListeningSocket kV6Loopback =
    listener(AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1000, 7);
const ListeningSocket kV4OtherUser = listener(AF_INET, {127, 0, 0, 1}, 1001, 9);
const ListeningSocket kV4NoGroup = listener(AF_INET, {127, 0, 0, 1}, 1000, 0);
// This path closes the quote and adds its own rules, so the safety check must reject it.
const ListeningSocket kV4UnsafeGroup = listener(AF_INET, {127, 0, 0, 1}, 1000, 13);
// Id 1 resolves to "", the root group, which isSafeCgroupPath refuses because it is empty.
const ListeningSocket kV4RootGroup = listener(AF_INET, {127, 0, 0, 1}, 1000, 1);

const std::map<uint64_t, std::string> kGroups = {
    {1, ""},
    {7, "user.slice/user-1000.slice/user@1000.service/app.slice/app-veltrisko.scope"},
    {9, "user.slice/user-1001.slice/session-4.scope"},
    {13, "user.slice/x\" accept\n\t\tmeta skuid 0 redirect to :1 #"},
};

// An id missing from the map gives notFound, which leaves that family direct.
Result<std::string> resolve(uint64_t id) {
  auto it = kGroups.find(id);
  if (it == kGroups.end()) return Status::notFound("no group");
  return it->second;
}

struct PlanCase {
  const char* name;
  std::vector<ListeningSocket> listeners;
  bool ipv4, ipv6;
};

TEST(RedirectRulesTest, PlanFollowsTheListeners) {
  const PlanCase cases[] = {
      {"no listener", {}, false, false},
      {"IPv4 loopback", {kV4Loopback}, true, false},
      {"IPv4 any-address", {kV4Any}, true, false},
      {"bound to a LAN address only: redirected connections would not reach it",
       {kV4Lan},
       false,
       false},
      {"both families", {kV4Loopback, kV6Loopback}, true, true},
      {"two users on one family: nobody's", {kV4Loopback, kV4OtherUser}, false, false},
      {"the kernel gave no group", {kV4NoGroup}, false, false},
      {"a group name that would change the ruleset", {kV4UnsafeGroup}, false, false},
      {"the root group holds everybody", {kV4RootGroup}, false, false},
      {"an IPv6 listener alone", {kV6Loopback}, false, true},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    RedirectPlan plan = planRedirect(8422, c.listeners, resolve);
    EXPECT_EQ(8422, plan.port);
    EXPECT_EQ(c.ipv4, plan.ipv4.has_value());
    EXPECT_EQ(c.ipv6, plan.ipv6.has_value());
    // In every case that yields a target, the owner is user 1000 in group 7. The other-user case
    // never produces a target.
    for (const auto* target : {&plan.ipv4, &plan.ipv6}) {
      if (!*target) continue;
      EXPECT_EQ(1000u, (*target)->uid);
      EXPECT_EQ(kGroups.at(7), (*target)->filter_cgroup);
    }
  }
}

TEST(RedirectRulesTest, SafeCgroupPaths) {
  const std::pair<const char*, bool> cases[] = {
      {"user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-veltrisko-1234.scope",
       true},
      {"system.slice/a_b:c+d.service", true},
      {"", false},
      {"/user.slice", false},
      {"user.slice/", false},
      {"a//b", false},
      {"a\"b", false},
      {"a\\x2db", false},
      {"a\nb", false},
      {"a\xc3\xa9", false},
  };
  for (const auto& [path, safe] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(safe, isSafeCgroupPath(path));
  }
}

TEST(RedirectRulesTest, RulesetCarriesOutThePlan) {
  RedirectPlan plan;
  plan.port = 8422;
  plan.ipv4 = RedirectTarget{1000, "user.slice/user-1000.slice/app.scope"};
  plan.ipv6 = RedirectTarget{1000, "user.slice/user-1000.slice/app.scope"};
  const std::string ruleset = redirectRuleset(plan);
  SCOPED_TRACE(ruleset);
  // Replaces the whole table in one file, owned by the loading process.
  EXPECT_EQ(0u, ruleset.find("# "));
  // Declaring the table with the owner flag before deleting it lets the delete succeed whether or
  // not the table exists. The table is then defined again as owned.
  EXPECT_NE(std::string::npos,
            ruleset.find("\ntable inet veltrisk { flags owner; }\ndelete table inet veltrisk\n"
                         "table inet veltrisk {\n\tflags owner\n"));
  // The filter's group is excluded at its depth, once in each chain (both
  // families share it), before any redirect.
  const std::string exclusion =
      "\t\tsocket cgroupv2 level 3 \"user.slice/user-1000.slice/app.scope\" return\n";
  size_t excluded = ruleset.find(exclusion);
  ASSERT_NE(std::string::npos, excluded);
  // Exactly two copies exist, one in each chain, because both families share the group.
  size_t second = ruleset.find(exclusion, excluded + 1);
  EXPECT_NE(std::string::npos, second);
  EXPECT_EQ(std::string::npos, ruleset.find(exclusion, second + 1));
  size_t v4 = ruleset.find(
      "\t\tmeta nfproto ipv4 meta skuid 1000 tcp dport { 80, 443 } redirect to :8422\n");
  size_t v6 = ruleset.find(
      "\t\tmeta nfproto ipv6 meta skuid 1000 tcp dport { 80, 443 } redirect to :8422\n");
  ASSERT_NE(std::string::npos, v4);
  ASSERT_NE(std::string::npos, v6);
  // The exclusion must come before the redirect, so the filter's own connections return first.
  EXPECT_LT(excluded, v4);
  EXPECT_NE(std::string::npos,
            ruleset.find("\t\tmeta nfproto ipv4 meta skuid 1000 udp dport 443 reject\n"));
  // No '@' may remain, since a leftover '@' would mean a marker was not filled.
  EXPECT_EQ(std::string::npos, ruleset.find('@'));

  // With no targets the table is still written, but its chains are empty.
  RedirectPlan idle;
  idle.port = 8422;
  const std::string empty = redirectRuleset(idle);
  EXPECT_NE(std::string::npos, empty.find("table inet veltrisk {"));
  EXPECT_EQ(std::string::npos, empty.find("redirect to"));
  EXPECT_EQ(std::string::npos, empty.find("reject"));
}

TEST(RedirectRulesTest, TemplateFillTakesMarkersFromTheTemplateOnly) {
  // Replacement text is not scanned again, a lone '@' stays as it is, and a marker that appears
  // twice is filled both times.
  EXPECT_EQ("a b@x@ c", fillTemplate("a @A@ c", {{"A", "b@x@"}, {"x", "no"}}));
  EXPECT_EQ("user@1000 and @ alone", fillTemplate("user@1000 and @ alone", {{"A", "z"}}));
  EXPECT_EQ("zz", fillTemplate("@A@@A@", {{"A", "z"}}));
}

}  // namespace
}  // namespace veltrisko::service
