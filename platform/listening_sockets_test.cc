#include "platform/listening_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "platform/cgroups.h"

namespace veltrisko {
namespace {

// A socket bound to 127.0.0.1 or ::1 on a free port; listening when asked.
struct Bound {
  int fd = -1;
  uint16_t port = 0;
  Bound(int family, bool listening) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t size;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      size = sizeof *v6;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0) return;
    if (listening) listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  ~Bound() { close(fd); }
};

// This process's group in the unified hierarchy, by its id.
uint64_t ownCgroupId(std::string* path) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("0::", 0) == 0) *path = line.substr(3);
  Result<std::string> mount = unifiedCgroupMount();
  if (!mount.isOk() || path->empty()) return 0;
  struct stat st {};
  if (stat((*mount + *path).c_str(), &st) != 0) return 0;
  return st.st_ino;
}

TEST(ListeningSocketsTest, FindsOwnListenersWithTheirUserAndGroup) {
  Bound v4(AF_INET, true);
  Bound v6(AF_INET6, true);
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
    EXPECT_EQ(group == "/" ? "" : group.substr(1), *path);
  }

  found = listeningTcpSockets(v6.port);
  ASSERT_TRUE(found.isOk());
  ASSERT_EQ(1u, found->size());
  EXPECT_EQ(AF_INET6, found->front().family);
  EXPECT_TRUE(found->front().takesLoopback());

  // Bound but not listening, and a port nobody uses: nothing.
  Bound quiet(AF_INET, false);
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
  EXPECT_EQ(StatusCode::kNotFound, cgroupPathById(~0ull, *mount).status().code());
  struct stat st {};
  ASSERT_EQ(0, stat(mount->c_str(), &st));
  Result<std::string> root = cgroupPathById(st.st_ino, *mount);
  ASSERT_TRUE(root.isOk());
  EXPECT_EQ("", *root);
}

}  // namespace
}  // namespace veltrisko
