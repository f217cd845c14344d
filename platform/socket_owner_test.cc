#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltrisko {
namespace {

constexpr SocketTable kTables[] = {SocketTable::kKernelQuery, SocketTable::kProcNetFiles};

const char* tableName(SocketTable table) {
  return table == SocketTable::kKernelQuery ? "kernel query" : "/proc/net files";
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  void reset() { *this = Fd(); }

 private:
  int fd_;
};

struct End {
  std::string address;
  uint16_t port = 0;
};

End endOf(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "";
  End end;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    end.port = ntohs(a.sin_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    end.port = ntohs(a.sin6_port);
  }
  end.address = text;
  return end;
}

End localEnd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return endOf(ss);
}

End peerEnd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return endOf(ss);
}

sockaddr_storage loopback(int family, uint16_t port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
  }
  return ss;
}

// Where a client of `family` connects to reach `server`: its own address,
// or the IPv4-mapped form of it for an IPv6 client of an IPv4 server.
sockaddr_storage target(int family, const sockaddr_storage& server) {
  if (family == server.ss_family) return server;
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(server);
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in6&>(ss);
  a.sin6_family = AF_INET6;
  a.sin6_port = v4.sin_port;
  a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&a.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
  return ss;
}

// Connects a new socket of `family` to `to`; async-signal-safe, for children.
int connectTo(int family, const sockaddr_storage& to) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  socklen_t len = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TCP listener on the loopback address of its family, port chosen by the
// system.
class Listener {
 public:
  explicit Listener(int family) : fd_(socket(family, SOCK_STREAM, 0)) {
    if (fd_.get() < 0) return;
    address_ = loopback(family, 0);
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&address_), len) != 0 ||
        listen(fd_.get(), 16) != 0 ||
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address_), &len) != 0) {
      fd_.reset();
    }
  }
  bool ok() const { return fd_.get() >= 0; }
  const sockaddr_storage& address() const { return address_; }
  End end() const { return endOf(address_); }
  Fd connectClient(int family) const { return Fd(connectTo(family, target(family, address_))); }
  Fd connectClient() const { return connectClient(address_.ss_family); }
  Fd accept() const { return Fd(::accept(fd_.get(), nullptr, nullptr)); }

 private:
  Fd fd_;
  sockaddr_storage address_{};
};

// What the proxy asks about a connection it accepted: the socket whose local
// end is the accepted socket's peer, and whose remote end is the accepted
// socket's local end.
std::optional<SocketIdentity> clientSocket(const Fd& accepted, SocketTable table) {
  End peer = peerEnd(accepted.get()), local = localEnd(accepted.get());
  return findSocket(peer.address, peer.port, local.address, local.port, table);
}

uint32_t clientOwner(const Fd& accepted, SocketTable table) {
  End peer = peerEnd(accepted.get()), local = localEnd(accepted.get());
  return findSocketOwner(peer.address, peer.port, local.address, local.port, table);
}

uint64_t inodeOf(const Fd& fd) {
  struct stat st {};
  fstat(fd.get(), &st);
  return st.st_ino;
}

// A child process that connects to a listener, optionally becomes another
// user (staying inspectable), and holds its connection until destroyed.
class ConnectingChild {
 public:
  ConnectingChild(int family, const sockaddr_storage& to, std::optional<uid_t> become = {}) {
    int ready[2], gate[2];
    if (pipe(ready) != 0) return;
    if (pipe(gate) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(gate[1]);
      int fd = connectTo(family, to);
      bool ok = fd >= 0;
      if (ok && become) ok = setuid(*become) == 0 && prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
      char status = ok ? 'k' : 'x';
      if (write(ready[1], &status, 1) != 1) _exit(1);
      char b;
      while (read(gate[0], &b, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(gate[0]);
    gate_ = Fd(gate[1]);
    char status = 0;
    ready_ = pid_ > 0 && read(ready[0], &status, 1) == 1 && status == 'k';
    close(ready[0]);
  }
  ~ConnectingChild() {
    gate_.reset();
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  Fd gate_;
  bool ready_ = false;
};

class ProxyClientOwnerTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (GetParam() == AF_INET6 && !Listener(AF_INET6).ok())
      GTEST_SKIP() << "no IPv6 loopback (::1) here";
  }
  int family() const { return GetParam(); }
};

TEST_P(ProxyClientOwnerTest, FindsTheClientEndOfOwnConnection) {
  Listener listener(family());
  ASSERT_TRUE(listener.ok());
  Fd client = listener.connectClient();
  ASSERT_GE(client.get(), 0);
  Fd accepted = listener.accept();
  ASSERT_GE(accepted.get(), 0);
  for (SocketTable table : kTables) {
    SCOPED_TRACE(tableName(table));
    std::optional<SocketIdentity> socket = clientSocket(accepted, table);
    ASSERT_TRUE(socket.has_value());
    EXPECT_EQ(socket->inode, inodeOf(client));  // not the accepted end's
    EXPECT_EQ(socket->uid, geteuid());
    EXPECT_EQ(clientOwner(accepted, table), uint32_t(getpid()));
  }
}

TEST_P(ProxyClientOwnerTest, FindsChildProcessThatOpenedTheConnection) {
  Listener listener(family());
  ASSERT_TRUE(listener.ok());
  for (SocketTable table : kTables) {
    SCOPED_TRACE(tableName(table));
    // A new child each time: a pid no lookup has seen yet.
    ConnectingChild child(family(), listener.address());
    ASSERT_TRUE(child.ready());
    Fd accepted = listener.accept();
    ASSERT_GE(accepted.get(), 0);
    EXPECT_EQ(clientOwner(accepted, table), uint32_t(child.pid()));

    // With the child now among the recent owners, our own connection is
    // still ours.
    Fd own = listener.connectClient();
    Fd own_accepted = listener.accept();
    ASSERT_GE(own_accepted.get(), 0);
    EXPECT_EQ(clientOwner(own_accepted, table), uint32_t(getpid()));
    EXPECT_EQ(clientOwner(accepted, table), uint32_t(child.pid()));
  }
}

TEST_P(ProxyClientOwnerTest, UnknownEndsAnswerNothing) {
  // Two listening ports with no connection between them: the kernel, asked
  // for a connection from a listener's port, may answer with the listener.
  Listener a(family()), b(family());
  ASSERT_TRUE(a.ok() && b.ok());
  for (SocketTable table : kTables) {
    SCOPED_TRACE(tableName(table));
    EXPECT_FALSE(findSocket(a.end().address, a.end().port, b.end().address, b.end().port, table));
    EXPECT_EQ(findSocketOwner(a.end().address, a.end().port, b.end().address, b.end().port, table),
              0u);
  }
}

TEST_P(ProxyClientOwnerTest, ClosedClientEndHasNoOwner) {
  Listener listener(family());
  ASSERT_TRUE(listener.ok());
  Fd client = listener.connectClient();
  Fd accepted = listener.accept();
  ASSERT_GE(accepted.get(), 0);
  client.reset();  // the kernel still lists it (closing, then TIME_WAIT), without an inode
  for (SocketTable table : kTables) {
    SCOPED_TRACE(tableName(table));
    EXPECT_FALSE(clientSocket(accepted, table));
    EXPECT_EQ(clientOwner(accepted, table), 0u);
  }
}

TEST_P(ProxyClientOwnerTest, ThreadsLookUpAtTheSameTime) {
  Listener listener(family());
  ASSERT_TRUE(listener.ok());
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Each thread's own connection, so that a reply meant for another
        // thread's query shows as a wrong inode.
        Fd client = listener.connectClient();
        End client_end = localEnd(client.get());
        End server_end = listener.end();
        std::optional<SocketIdentity> socket =
            findSocket(client_end.address, client_end.port, server_end.address, server_end.port);
        uint32_t owner = findSocketOwner(client_end.address, client_end.port, server_end.address,
                                         server_end.port);
        if (!socket || socket->inode != inodeOf(client) || owner != uint32_t(getpid())) ++wrong[t];
        Fd accepted = listener.accept();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Descriptors come back in use by new sockets after their connections end:
// neither the hints nor the sockets remembered from earlier lookups may
// make a lookup answer another descriptor than the one holding the socket.
TEST_P(ProxyClientOwnerTest, DescriptorsReusedByNewConnectionsAreFoundWhereTheyAre) {
  Listener listener(family());
  ASSERT_TRUE(listener.ok());
  constexpr int kClients = 8;
  auto holderOf = [](const Fd& accepted) {
    End peer = peerEnd(accepted.get()), local = localEnd(accepted.get());
    return findSocketHolder(peer.address, peer.port, local.address, local.port);
  };
  std::vector<Fd> clients, accepted;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(listener.connectClient());
      accepted.push_back(listener.accept());
      ASSERT_GE(clients.back().get(), 0);
      ASSERT_GE(accepted.back().get(), 0);
    }
    // Hints that name nothing useful: no process, another socket, no descriptor.
    noteSocketClosing(SocketHolder{0x7ffffff0u, 3});
    noteSocketClosing(SocketHolder{uint32_t(getpid()), accepted[0].get()});
    noteSocketClosing(SocketHolder{uint32_t(getpid()), 100000});
    // Last one first, so that earlier lookups meet the sockets of later ones.
    for (int i = kClients - 1; i >= 0; --i) {
      std::optional<SocketHolder> holder = holderOf(accepted[size_t(i)]);
      ASSERT_TRUE(holder.has_value()) << "client " << i;
      EXPECT_EQ(holder->pid, uint32_t(getpid())) << "client " << i;
      EXPECT_EQ(holder->fd, clients[size_t(i)].get()) << "client " << i;
    }
    // The connections end; the next round's sockets take the same numbers.
    for (int i = 0; i < kClients; i += 2)
      noteSocketClosing(SocketHolder{uint32_t(getpid()), clients[size_t(i)].get()});
    clients.clear();
    accepted.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ProxyClientOwnerTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == AF_INET ? "IPv4" : "IPv6";
                         });

// A redirected connection whose port the connection tracker changed is
// found by where it goes: the one process holding sockets to that server
// (the asking process's own do not count), none when two processes do.
TEST_P(ProxyClientOwnerTest, SoleHolderOfSocketsToAServer) {
  Listener listener(family());
  ASSERT_TRUE(listener.ok());
  const End server = listener.end();
  auto sole = [&] {
    std::optional<SocketHolder> holder =
        findSoleHolderOfSocketsTo(server.address, server.address, server.port);
    return holder ? holder->pid : 0;
  };
  EXPECT_EQ(0u, sole()) << "no socket to the server";
  Fd own = listener.connectClient();
  ASSERT_GE(listener.accept().get(), 0);
  EXPECT_EQ(0u, sole()) << "only the asking process's own";
  {
    ConnectingChild one(family(), listener.address());
    ConnectingChild another(family(), listener.address());
    ASSERT_TRUE(one.ready() && another.ready());
    EXPECT_EQ(0u, sole()) << "two processes";
  }
  ConnectingChild child(family(), listener.address());
  ASSERT_TRUE(child.ready());
  EXPECT_EQ(uint32_t(child.pid()), sole()) << "one process";
}

TEST(ProxyClientOwnerMappedTest, FindsIpv6ClientOfIpv4ListenerByIpv4Addresses) {
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.ok());
  Fd client = listener.connectClient(AF_INET6);
  if (client.get() < 0) GTEST_SKIP() << "no IPv6 sockets here";
  Fd accepted = listener.accept();
  ASSERT_GE(accepted.get(), 0);
  ASSERT_EQ(peerEnd(accepted.get()).address, "127.0.0.1");
  for (SocketTable table : kTables) {
    SCOPED_TRACE(tableName(table));
    std::optional<SocketIdentity> socket = clientSocket(accepted, table);
    ASSERT_TRUE(socket.has_value());
    EXPECT_EQ(socket->inode, inodeOf(client));
    EXPECT_EQ(clientOwner(accepted, table), uint32_t(getpid()));
  }
}

TEST(ProxyClientOwnerUserTest, FindsOwnerRunningAsAnotherUserThanTheSocket) {
  // The socket keeps the user it was opened as; the process then changes
  // user, so /proc/<pid> no longer belongs to the socket's user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change a child's user";
  constexpr uid_t kNobody = 65534;
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.ok());
  for (SocketTable table : kTables) {
    SCOPED_TRACE(tableName(table));
    ConnectingChild child(AF_INET, listener.address(), kNobody);
    ASSERT_TRUE(child.ready());
    std::string fd0 = "/proc/" + std::to_string(child.pid()) + "/fd/0";
    char link[64];
    if (readlink(fd0.c_str(), link, sizeof link) < 0 && errno == EACCES)
      GTEST_SKIP() << "another user's descriptors are unreadable here";
    struct stat st {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(child.pid())).c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kNobody);
    Fd accepted = listener.accept();
    ASSERT_GE(accepted.get(), 0);
    std::optional<SocketIdentity> socket = clientSocket(accepted, table);
    ASSERT_TRUE(socket.has_value());
    EXPECT_EQ(socket->uid, 0u);
    EXPECT_EQ(clientOwner(accepted, table), uint32_t(child.pid()));
  }
}

TEST(ProxyClientOwnerInputTest, MalformedOrMixedAddressesAnswerNothing) {
  struct Case {
    const char* local;
    const char* remote;
  };
  constexpr Case kCases[] = {
      {"", "127.0.0.1"},    {"localhost", "127.0.0.1"},    {"127.0.0.1", "::1"},
      {"::1", "127.0.0.1"}, {"127.0.0.1:80", "127.0.0.1"},
  };
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.ok());
  Fd client = listener.connectClient();
  Fd accepted = listener.accept();
  ASSERT_GE(accepted.get(), 0);
  End client_end = localEnd(client.get());
  for (const Case& c : kCases) {
    for (SocketTable table : kTables) {
      SCOPED_TRACE(std::string(c.local) + " -> " + c.remote + ", " + tableName(table));
      EXPECT_EQ(findSocketOwner(c.local, client_end.port, c.remote, listener.end().port, table),
                0u);
    }
  }
}

}  // namespace
}  // namespace veltrisko
