/*
 * Checks listeningTcpSockets against sockets this test opens on loopback, including the user and
 * control group the kernel reports for them. Also checks takesLoopback on a table of addresses,
 * and checks that cgroupPathById maps control-group ids back to paths below the unified mount.
 */
#include "platform/listening_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "platform/cgroups.h"
#include "testing/loopback_socket.h"

namespace veltrisko {
namespace {

// This process's group in the unified hierarchy, by its id.
uint64_t ownCgroupId(std::string* path) {
  // In /proc/self/cgroup the unified hierarchy's line starts with "0::" and the rest is this
  // process's group path. The id compared with the kernel's report is the inode number of that
  // group's folder under the mount.
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("0::", 0) == 0) *path = line.substr(3);
  Result<std::string> mount = unifiedCgroupMount();
  // Returns 0 when there is no unified mount or no such line, and the test then skips the group
  // checks.
  if (!mount.isOk() || path->empty()) return 0;
  struct stat st {};
  if (stat((*mount + *path).c_str(), &st) != 0) return 0;
  return st.st_ino;
}

TEST(ListeningSocketsTest, FindsOwnListenersWithTheirUserAndGroup) {
  LoopbackSocket v4(AF_INET, true);
  LoopbackSocket v6(AF_INET6, true);
  ASSERT_NE(0, v4.port);
  Result<std::vector<ListeningSocket>> found = listeningTcpSockets(v4.port);
  ASSERT_TRUE(found.isOk()) << found.status().toString();
  ASSERT_EQ(1u, found->size());
  const ListeningSocket& s = found->front();
  EXPECT_EQ(AF_INET, s.family);
  EXPECT_EQ(127, s.address[0]);
  EXPECT_TRUE(s.takesLoopback());
  EXPECT_EQ(geteuid(), s.uid);
  EXPECT_NE(0u, s.inode);

  std::string group;
  if (uint64_t own = ownCgroupId(&group); own != 0) {
    EXPECT_EQ(own, s.cgroup_id);
    Result<std::string> path = cgroupPathById(s.cgroup_id, *unifiedCgroupMount());
    ASSERT_TRUE(path.isOk()) << path.status().toString();
    // cgroupPathById gives the path relative to the mount without a leading slash, so "/a/b" is
    // expected as "a/b" and the root "/" as the empty string.
    EXPECT_EQ(group == "/" ? "" : group.substr(1), *path);
  }

  found = listeningTcpSockets(v6.port);
  ASSERT_TRUE(found.isOk());
  ASSERT_EQ(1u, found->size());
  EXPECT_EQ(AF_INET6, found->front().family);
  EXPECT_TRUE(found->front().takesLoopback());

  // Bound but not listening, and a port nobody uses: nothing.
  LoopbackSocket quiet(AF_INET, false);
  // The bound socket that is not listening is left out, because only the listening state is asked
  // for.
  found = listeningTcpSockets(quiet.port);
  ASSERT_TRUE(found.isOk());
  EXPECT_TRUE(found->empty());
}

TEST(ListeningSocketsTest, LoopbackAndAnyAddressesTakeRedirectedConnections) {
  struct Case {
    int family;
    std::vector<uint8_t> address;
    bool takes;
  };
  const Case cases[] = {
      {AF_INET, {127, 0, 0, 1}, true},
      {AF_INET, {127, 1, 2, 3}, true},
      {AF_INET, {0, 0, 0, 0}, true},
      {AF_INET, {10, 0, 0, 1}, false},
      {AF_INET6, std::vector<uint8_t>(16, 0), true},
      {AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {AF_INET6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.family << " " << int(c.address[0]));
    ListeningSocket s;
    s.family = c.family;
    std::copy(c.address.begin(), c.address.end(), s.address.begin());
    EXPECT_EQ(c.takes, s.takesLoopback());
  }
}

TEST(CgroupsTest, UnknownIdIsNotFound) {
  Result<std::string> mount = unifiedCgroupMount();
  if (!mount.isOk()) GTEST_SKIP() << "no unified control-group hierarchy";
  // The all-ones id is expected to match no group, while the mount's own inode is the root group
  // and maps to the empty path.
  EXPECT_EQ(StatusCode::kNotFound, cgroupPathById(~0ull, *mount).status().code());
  struct stat st {};
  ASSERT_EQ(0, stat(mount->c_str(), &st));
  Result<std::string> root = cgroupPathById(st.st_ino, *mount);
  ASSERT_TRUE(root.isOk());
  EXPECT_EQ("", *root);
}

}  // namespace
}  // namespace veltrisko
