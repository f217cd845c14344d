#include "platform/original_destination.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/run_program.h"
#include "testing/socket_address.h"

namespace veltrisko {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A listener on `loopback`:0, a client connected to it (at its own
// address), and the accepted end; -1 where anything failed.
struct Accepted {
  Fd listener, client, accepted;
  uint16_t port = 0;
  explicit Accepted(const std::string& loopback) {
    socklen_t size = 0;
    sockaddr_storage a = socketAddress(loopback, 0, &size);
    listener.reset(socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        listen(listener.get(), 4) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0)
      return;
    port = ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    client.reset(socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(client.get(), reinterpret_cast<sockaddr*>(&a), size) != 0) return;
    accepted.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

TEST(OriginalDestinationTest, AConnectionThatWasNotRedirectedIsItsOwnOrUnknown) {
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(loopback);
    Accepted a(loopback);
    ASSERT_GE(a.accepted.get(), 0);
    Result<TcpEnd> found = originalDestination(a.accepted.get());
    // Whether the connection tracker runs here depends on the machine.
    if (found.isOk())
      EXPECT_EQ((TcpEnd{loopback, a.port}), *found);
    else
      EXPECT_EQ(StatusCode::kNotFound, found.status().code()) << found.status().toString();
  }
}

TEST(OriginalDestinationTest, OnlyIpSocketsHaveOne) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  Fd read_end(fds[0]), write_end(fds[1]);
  EXPECT_EQ(StatusCode::kInvalidArgument, originalDestination(read_end.get()).status().code());
  Fd unix_socket(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(StatusCode::kInvalidArgument, originalDestination(unix_socket.get()).status().code());
}

// A real redirect, in a network namespace of this test's own: connections
// to port 80 of one loopback address are sent to a listener on another port,
// which learns where they were going.
TEST(OriginalDestinationTest, ARedirectedConnectionTellsWhereItWasGoing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespace, packet filter";
  struct Case {
    const char* listener;
    const char* destination;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.2"}, {"::1", "::1"}};
  // The namespace is this thread's alone; programs it starts join it.
  std::thread([&] {
    ASSERT_EQ(0, unshare(CLONE_NEWNET)) << strerror(errno);
    RunOptions options;
    options.capture_output = true;
    options.time_limit = std::chrono::seconds(20);
    Result<ProgramExit> up = runProgram({"ip", "link", "set", "lo", "up"}, options);
    ASSERT_TRUE(up.isOk() && up->exit_code == 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.destination);
      // The listener first, for its port; the redirect to it; then the connection.
      Accepted probe(c.listener);
      ASSERT_NE(0, probe.port);
      const std::string family =
          std::string(c.listener).find(':') == std::string::npos ? "ip" : "ip6";
      const std::string ruleset = "table " + family +
                                  " vt { chain out { type nat hook output priority -100; "
                                  "tcp dport 80 redirect to :" +
                                  std::to_string(probe.port) + "; }; }";
      Result<ProgramExit> loaded = runProgram({"nft", ruleset}, options);
      ASSERT_TRUE(loaded.isOk() && loaded->exit_code == 0)
          << (loaded.isOk() ? loaded->output : loaded.status().toString());
      socklen_t size = 0;
      sockaddr_storage target = socketAddress(c.destination, 80, &size);
      Fd client(socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(0, connect(client.get(), reinterpret_cast<sockaddr*>(&target), size))
          << strerror(errno);
      Fd accepted(accept4(probe.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_GE(accepted.get(), 0);
      Result<TcpEnd> found = originalDestination(accepted.get());
      ASSERT_TRUE(found.isOk()) << found.status().toString();
      EXPECT_EQ((TcpEnd{c.destination, 80}), *found);
    }
  }).join();
}

}  // namespace
}  // namespace veltrisko
