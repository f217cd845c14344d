// The service's redirect on a real packet filter, in a network namespace of
// the test's own: the service program watches a stand-in for the filter's
// transparent listener, and a client in the namespace reaches origins there
// through it, or directly once it is gone.
//
// Needs root (namespaces, packet filter, control groups); skipped otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/netns_fixture.h"

namespace veltrisko::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Connects (the socket is ready), reads to the end within two seconds.
std::string talk(int fd, const sockaddr_storage& address, socklen_t size) {
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0)
    return "connect: " + std::string(strerror(errno));
  std::string text;
  for (int round = 0; round < 100; ++round) {
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Origins in the namespace: each port answers "origin PORT\n" and closes.
class Origins {
 public:
  Origins(int netns, const std::vector<std::pair<std::string, uint16_t>>& ends) {
    for (const auto& [address, port] : ends) {
      int fd = inNamespace(netns, -1, [&, a = address, p = port] {
        socklen_t size = 0;
        sockaddr_storage where = socketAddress(a, p, &size);
        int s = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(s, reinterpret_cast<sockaddr*>(&where), size) != 0 || listen(s, 16) != 0) {
          close(s);
          return -1;
        }
        return s;
      });
      if (fd >= 0) fds_.push_back({fd, port});
      ok_ = ok_ && fd >= 0;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Origins() {
    stop_ = true;
    thread_.join();
    for (const auto& [fd, port] : fds_) close(fd);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    std::vector<pollfd> polls;
    for (const auto& [fd, port] : fds_) polls.push_back({fd, POLLIN, 0});
    // Bounded: the test ends long before.
    const auto end = steady_clock::now() + std::chrono::seconds(170);
    while (!stop_ && steady_clock::now() < end) {
      if (poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        int client = accept4(polls[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const std::string reply = "origin " + std::to_string(fds_[i].second) + "\n";
        (void)!write(client, reply.data(), reply.size());
        close(client);
      }
    }
  }
  std::vector<std::pair<int, uint16_t>> fds_;
  std::atomic<bool> stop_{false};
  bool ok_ = true;
  std::thread thread_;
};

class RedirectNetnsTest : public NetnsFixture {
 protected:
  pid_t startStandIn() {
    StartOptions options;
    options.cgroup_procs = cgroupProcs();
    return start({VT_STAND_IN_PROGRAM, std::to_string(kTransparentPort)}, options);
  }

  // What a client of this process gets from address:port.
  std::string fetch(const std::string& address, uint16_t port) {
    socklen_t size = 0;
    sockaddr_storage where = socketAddress(address, port, &size);
    int fd = inNamespace(netns_, -1,
                         [&] { return socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (fd < 0) return "no socket";
    std::string text = talk(fd, where, size);
    close(fd);
    return text;
  }

  // The same from a child running as another user.
  std::string fetchAs(uid_t uid, const std::string& address, uint16_t port) {
    socklen_t size = 0;
    sockaddr_storage where = socketAddress(address, port, &size);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe";
    const int netns = netns_;
    pid_t pid = fork();
    if (pid == 0) {
      if (setns(netns, CLONE_NEWNET) != 0 || syscall(SYS_setresgid, uid, uid, uid) != 0 ||
          syscall(SYS_setresuid, uid, uid, uid) != 0)
        _exit(126);
      int fd = socket(where.ss_family, SOCK_STREAM, 0);
      timeval limit{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&where), size) != 0) _exit(1);
      char buf[256];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) (void)!write(out[1], buf, static_cast<size_t>(n));
      _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
  }

  std::string viaListener(const std::string& address, uint16_t port) {
    return "listener " + address + ":" + std::to_string(port) + "\norigin " + std::to_string(port) +
           "\n";
  }
  std::string direct(uint16_t port) { return "origin " + std::to_string(port) + "\n"; }

  pid_t watcher_ = -1;
  pid_t stand_in_ = -1;
};

TEST_F(RedirectNetnsTest, WebConnectionsGoThroughTheListenerWhileItLives) {
  Origins origins(
      netns_,
      {{kOriginV4, 80}, {kOriginV4, 443}, {kOriginV4, 8080}, {kOriginV6, 80}, {kOriginV6, 443}});
  ASSERT_TRUE(origins.ok());
  TempDir state;
  watcher_ = startWatcher(state);
  ASSERT_TRUE(waitFor([&] { return hasTable(); })) << listTables();
  // The table is there, without a listener nothing is redirected.
  EXPECT_EQ(direct(80), fetch(kOriginV4, 80));

  stand_in_ = startStandIn();
  ASSERT_TRUE(waitFor([&] { return fetch(kOriginV4, 80) == viaListener(kOriginV4, 80); }))
      << fetch(kOriginV4, 80);

  struct Case {
    const char* address;
    uint16_t port;
    bool redirected;
  };
  const Case cases[] = {
      {kOriginV4, 80, true},  {kOriginV4, 443, true},   {kOriginV6, 80, true},
      {kOriginV6, 443, true}, {kOriginV4, 8080, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address << " port " << c.port);
    // The stand-in reaching the origin shows its own connection was not
    // sent back to it.
    EXPECT_EQ(c.redirected ? viaListener(c.address, c.port) : direct(c.port),
              fetch(c.address, c.port));
  }
  // Another user's programs are not this filter's to see.
  EXPECT_EQ(direct(80), fetchAs(65534, kOriginV4, 80));

  // The ruleset that is loaded is the file the service wrote.
  std::string rules;
  ASSERT_TRUE(runCommandLine(
      {"ip", "netns", "exec", netns_name_, "nft", "list", "table", "inet", "veltrisk"}, &rules));
  // The listing names the group by path, or by id where it cannot see the
  // hierarchy.
  struct stat group {};
  ASSERT_EQ(0, stat(cgroup_.c_str(), &group));
  const std::string excluded = "socket cgroupv2 level 1 ";
  EXPECT_TRUE(rules.find(excluded + "\"" + cgroup_name_ + "\" return") != std::string::npos ||
              rules.find(excluded + std::to_string(group.st_ino) + " return") != std::string::npos)
      << rules;
  EXPECT_TRUE(std::filesystem::exists(state.path() / "veltrisk.nft"));

  // The filter dies: connections go direct again, without the service's help.
  stop(stand_in_, SIGKILL);
  std::optional<milliseconds> restored =
      waitFor([&] { return fetch(kOriginV4, 80) == direct(80); });
  ASSERT_TRUE(restored) << fetch(kOriginV4, 80);
  RecordProperty("direct_after_filter_killed_ms", static_cast<int>(restored->count()));
  EXPECT_EQ(direct(443), fetch(kOriginV6, 443));
  EXPECT_TRUE(hasTable());

  // It comes back: so does the redirect.
  stand_in_ = startStandIn();
  EXPECT_TRUE(waitFor([&] { return fetch(kOriginV6, 443) == viaListener(kOriginV6, 443); }));
}

TEST_F(RedirectNetnsTest, TheRulesGoWithTheServiceHoweverItEnds) {
  Origins origins(netns_, {{kOriginV4, 80}});
  ASSERT_TRUE(origins.ok());
  TempDir state;
  stand_in_ = startStandIn();
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "stopped (the service removed)" : "killed");
    watcher_ = startWatcher(state);
    ASSERT_TRUE(waitFor([&] { return fetch(kOriginV4, 80) == viaListener(kOriginV4, 80); }))
        << fetch(kOriginV4, 80);
    int status = stop(watcher_, sig);
    if (sig == SIGTERM) {
      EXPECT_EQ(0, status);
    }
    // The kernel deletes the table with its owner: nothing to wait for.
    EXPECT_FALSE(hasTable()) << listTables();
    EXPECT_EQ(direct(80), fetch(kOriginV4, 80));
  }
  // What the unit runs after the service stopped finds nothing to remove.
  pid_t unload = start({VT_SERVICE_PROGRAM, "unload"});
  EXPECT_EQ(0, stop(unload, 0));
}

}  // namespace
}  // namespace veltrisko::service
