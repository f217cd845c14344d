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

#include "platform/cgroups.h"
#include "platform/run_program.h"
#include "testing/temp_dir.h"

namespace veltrisko::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uint16_t kTransparentPort = 8422;
constexpr const char* kOriginV4 = "10.213.0.2";
constexpr const char* kOriginV6 = "fd00:213::2";

// Runs a command; the test fails when it does not end with 0.
bool run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  RunOptions options;
  options.capture_output = true;
  options.time_limit = std::chrono::seconds(20);
  Result<ProgramExit> exit = runProgram(argv, options);
  if (output) *output = exit.isOk() ? exit->output : exit.status().toString();
  return exit.isOk() && exit->exit_code == 0;
}

// Calls fn on a thread that has joined the namespace (a socket keeps the
// namespace it was made in).
template <typename T, typename Fn>
T inNamespace(int netns, T failed, Fn fn) {
  T result = failed;
  std::thread([&] {
    if (setns(netns, CLONE_NEWNET) == 0) result = fn();
  }).join();
  return result;
}

sockaddr_storage socketAddress(const std::string& text, uint16_t port, socklen_t* size) {
  sockaddr_storage address{};
  if (text.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, text.c_str(), &a->sin_addr);
    *size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
    *size = sizeof *a;
  }
  return address;
}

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

class RedirectNetnsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespace, packet filter, cgroups";
    static int counter = 0;
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
    netns_name_ = "vt-redirect-" + tag;
    if (!run({"ip", "netns", "add", netns_name_}))
      GTEST_SKIP() << "cannot make a network namespace (ip netns add)";
    netns_made_ = true;
    const std::vector<std::vector<std::string>> setup = {
        {"link", "set", "lo", "up"},
        {"link", "add", "vt0", "type", "veth", "peer", "name", "vt1"},
        {"addr", "add", "10.213.0.1/24", "dev", "vt0"},
        {"addr", "add", "10.213.0.2/24", "dev", "vt1"},
        {"-6", "addr", "add", "fd00:213::1/64", "dev", "vt0", "nodad"},
        {"-6", "addr", "add", "fd00:213::2/64", "dev", "vt1", "nodad"},
        {"link", "set", "vt0", "up"},
        {"link", "set", "vt1", "up"},
    };
    for (const auto& args : setup) {
      std::vector<std::string> argv = {"ip", "-n", netns_name_};
      argv.insert(argv.end(), args.begin(), args.end());
      std::string out;
      ASSERT_TRUE(run(argv, &out)) << out;
    }
    netns_ = open(("/run/netns/" + netns_name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(netns_, 0);

    Result<std::string> mount = unifiedCgroupMount();
    if (!mount.isOk()) GTEST_SKIP() << "no unified control-group hierarchy";
    cgroup_name_ = "vt-redirect-" + tag;
    cgroup_ = *mount + "/" + cgroup_name_;
    if (mkdir(cgroup_.c_str(), 0755) != 0)
      GTEST_SKIP() << "cannot make a control group: " << strerror(errno);
  }

  void TearDown() override {
    for (pid_t pid : {stand_in_, watcher_}) stop(pid, SIGKILL);
    if (!cgroup_.empty()) {
      // Empty once its processes have been reaped.
      for (int i = 0; i < 50 && rmdir(cgroup_.c_str()) != 0; ++i)
        std::this_thread::sleep_for(milliseconds(20));
    }
    if (netns_ >= 0) close(netns_);
    if (netns_made_) (void)run({"ip", "netns", "del", netns_name_});
  }

  // Starts a program in the namespace (and in `cgroup_procs`, when given,
  // before it runs a single instruction of its own).
  pid_t start(const std::vector<std::string>& argv, const std::string& cgroup_procs = "") {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int netns = netns_;
    pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (!cgroup_procs.empty()) {
        int fd = open(cgroup_procs.c_str(), O_WRONLY);
        if (fd < 0 || write(fd, "0", 1) != 1) _exit(126);
        close(fd);
      }
      if (setns(netns, CLONE_NEWNET) != 0) _exit(126);
      execv(args[0], args.data());
      _exit(127);
    }
    return pid;
  }

  // Signals the program and reaps it; its exit status (-1 when killed).
  int stop(pid_t& pid, int sig) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t startWatcher(const TempDir& state) {
    return start({VT_SERVICE_PROGRAM, "watch", "--port", std::to_string(kTransparentPort),
                  "--state-dir", state.path().string()});
  }
  pid_t startStandIn() {
    return start({VT_STAND_IN_PROGRAM, std::to_string(kTransparentPort)},
                 cgroup_ + "/cgroup.procs");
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

  // Polls fn until it holds, at most `limit`; the time it took.
  std::optional<milliseconds> waitFor(const std::function<bool()>& fn,
                                      milliseconds limit = milliseconds(10000)) {
    const auto begin = steady_clock::now();
    for (int round = 0; round < 1000; ++round) {
      if (fn()) return std::chrono::duration_cast<milliseconds>(steady_clock::now() - begin);
      if (steady_clock::now() - begin > limit) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return std::nullopt;
  }

  std::string listTables() {
    std::string out;
    run({"ip", "netns", "exec", netns_name_, "nft", "list", "tables"}, &out);
    return out;
  }
  bool hasTable() { return listTables().find("table inet veltrisk") != std::string::npos; }

  std::string viaListener(const std::string& address, uint16_t port) {
    return "listener " + address + ":" + std::to_string(port) + "\norigin " + std::to_string(port) +
           "\n";
  }
  std::string direct(uint16_t port) { return "origin " + std::to_string(port) + "\n"; }

  std::string netns_name_;
  bool netns_made_ = false;
  int netns_ = -1;
  std::string cgroup_name_;
  std::string cgroup_;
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
  ASSERT_TRUE(run({"ip", "netns", "exec", netns_name_, "nft", "list", "table", "inet", "veltrisk"},
                  &rules));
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
