#pragma once

// For tests of the "veltrisk" service on a real packet filter: a network
// namespace of the test's own (loopback, and a veth pair 10.213.0.1/24 +
// fd00:213::1/64 to 10.213.0.2/24 + fd00:213::2/64, all inside it), a
// control group of its own for the program that stands as the filter, and
// programs started in the namespace. Everything is removed in TearDown.
//
// Needs root (namespaces, packet filter, control groups); skipped otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cgroups.h"
#include "platform/run_program.h"
#include "testing/socket_address.h"
#include "testing/temp_dir.h"

namespace veltrisko::service {

inline constexpr uint16_t kTransparentPort = 8422;
inline constexpr const char* kOriginV4 = "10.213.0.2";
inline constexpr const char* kOriginV6 = "fd00:213::2";

// Runs a command; false when it does not end with 0.
inline bool runCommandLine(const std::vector<std::string>& argv, std::string* output = nullptr) {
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

class NetnsFixture : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespace, packet filter, cgroups";
    static int counter = 0;
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
    netns_name_ = "vt-redirect-" + tag;
    if (!runCommandLine({"ip", "netns", "add", netns_name_}))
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
      ASSERT_TRUE(runCommandLine(argv, &out)) << out;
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
    for (pid_t& pid : started_) stop(pid, SIGKILL);
    if (!cgroup_.empty()) {
      // Empty once its processes have been reaped.
      for (int i = 0; i < 50 && rmdir(cgroup_.c_str()) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (netns_ >= 0) close(netns_);
    if (netns_made_) (void)runCommandLine({"ip", "netns", "del", netns_name_});
  }

  struct StartOptions {
    // Its control group's cgroup.procs: the program joins it before it runs
    // a single instruction of its own.
    std::string cgroup_procs;
    // Its environment ("NAME=value"); nothing: this process's.
    std::optional<std::vector<std::string>> environment;
    // Where its standard output and error go; empty: inherited.
    std::string output_file;
  };

  // Starts a program in the namespace; killed in TearDown unless stopped.
  pid_t start(const std::vector<std::string>& argv, const StartOptions& options = {}) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    if (options.environment) {
      for (const std::string& e : *options.environment) env.push_back(const_cast<char*>(e.c_str()));
      env.push_back(nullptr);
    }
    int output = -1;
    if (!options.output_file.empty())
      output = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int netns = netns_;
    const char* cgroup_procs =
        options.cgroup_procs.empty() ? nullptr : options.cgroup_procs.c_str();
    pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (cgroup_procs) {
        int fd = open(cgroup_procs, O_WRONLY);
        if (fd < 0 || write(fd, "0", 1) != 1) _exit(126);
        close(fd);
      }
      if (setns(netns, CLONE_NEWNET) != 0) _exit(126);
      if (output >= 0 && (dup2(output, 1) < 0 || dup2(output, 2) < 0)) _exit(126);
      if (env.empty())
        execv(args[0], args.data());
      else
        execve(args[0], args.data(), env.data());
      _exit(127);
    }
    if (output >= 0) close(output);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  // Signals the program and reaps it; its exit status (-1 when killed).
  int stop(pid_t& pid, int sig) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    for (pid_t& p : started_)
      if (p == pid) p = -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The service's process, watching the transparent port.
  pid_t startWatcher(const TempDir& state) {
    return start({VT_SERVICE_PROGRAM, "watch", "--port", std::to_string(kTransparentPort),
                  "--state-dir", state.path().string()});
  }
  std::string cgroupProcs() const { return cgroup_ + "/cgroup.procs"; }

  // Polls fn until it holds, at most `limit`; the time it took.
  std::optional<std::chrono::milliseconds> waitFor(
      const std::function<bool()>& fn,
      std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    using std::chrono::steady_clock;
    const auto begin = steady_clock::now();
    for (int round = 0; round < 1000; ++round) {
      if (fn())
        return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - begin);
      if (steady_clock::now() - begin > limit) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  std::string listTables() {
    std::string out;
    runCommandLine({"ip", "netns", "exec", netns_name_, "nft", "list", "tables"}, &out);
    return out;
  }
  bool hasTable() { return listTables().find("table inet veltrisk") != std::string::npos; }

  std::string netns_name_;
  bool netns_made_ = false;
  int netns_ = -1;
  std::string cgroup_name_;
  std::string cgroup_;
  std::vector<pid_t> started_;
};

}  // namespace veltrisko::service
