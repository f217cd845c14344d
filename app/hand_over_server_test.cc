#include "app/hand_over_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

// Connects without blocking the test's thread, which also runs the server:
// a full backlog is retried after a turn of the main loop (bounded).
int connectTo(const std::string& folder) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = folder + "/" + kSocketName;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  for (int round = 0; round < 5000; ++round) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    close(fd);
    if (err != EAGAIN) return -1;
    g_main_context_iteration(nullptr, FALSE);
    pollfd none{};
    (void)poll(&none, 0, 2);
  }
  return -1;
}

// True once the server has closed its side (reads end), false while open.
bool closedByServer(int fd) {
  char b;
  return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

// Runs the default main loop until `done` holds; bounded in rounds and time.
template <typename Done>
bool runUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int round = 0; round < 100000 && std::chrono::steady_clock::now() < deadline; ++round) {
    if (done()) return true;
    g_main_context_iteration(nullptr, FALSE);
    pollfd none{};
    (void)poll(&none, 0, 1);
  }
  return done();
}

TEST(HandOverServerTest, StalledSendersNeitherBlockNorStayForeverAndOthersAreServed) {
  TempDir dir;
  const std::string folder = dir.path().string();
  Result<int> listener = listenInstanceSocket(folder);
  ASSERT_TRUE(listener.isOk()) << listener.status().toString();
  std::vector<CopyDataFrame> frames;
  HandOverServer server(
      *listener,
      [&](CopyDataFrame frame, HandOverServer::Answer answer) {
        frames.push_back(std::move(frame));
        answer();
      },
      std::chrono::milliseconds(300));

  // More stalled senders than are read at once, each with part of a header.
  std::vector<int> stalled;
  for (size_t i = 0; i < HandOverServer::kMaxClients + 4; ++i) {
    int fd = connectTo(folder);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, write(fd, "\0\0\0", 3));
    stalled.push_back(fd);
  }
  ASSERT_TRUE(runUntil([&] { return server.clientsReading() == HandOverServer::kMaxClients; }));

  // A whole frame still arrives: it waits in the backlog at worst until the
  // stalled ones are dropped.
  int sender = connectTo(folder);
  ASSERT_GE(sender, 0);
  const std::string frame = encodeCopyDataFrame(0, u"is_autoruned");
  ASSERT_EQ(static_cast<ssize_t>(frame.size()), write(sender, frame.data(), frame.size()));
  ASSERT_TRUE(runUntil([&] { return frames.size() == 1; }));
  EXPECT_EQ(u"is_autoruned", frames[0].text);
  char answer = 1;
  ASSERT_TRUE(runUntil([&] { return recv(sender, &answer, 1, MSG_DONTWAIT) == 1; }));
  EXPECT_EQ(0, answer);  // answered once the handler ran

  ASSERT_TRUE(runUntil([&] {
    for (int fd : stalled)
      if (!closedByServer(fd)) return false;
    return true;
  }));
  EXPECT_EQ(0u, server.clientsReading());
  for (int fd : stalled) close(fd);
  close(sender);
  close(*listener);
}

TEST(HandOverServerTest, AnAnswerNeverGivenClosesTheConnection) {
  TempDir dir;
  const std::string folder = dir.path().string();
  Result<int> listener = listenInstanceSocket(folder);
  ASSERT_TRUE(listener.isOk());
  std::vector<HandOverServer::Answer> kept;
  {
    HandOverServer server(*listener, [&](CopyDataFrame, HandOverServer::Answer answer) {
      kept.push_back(std::move(answer));
    });
    int sender = connectTo(folder);
    const std::string frame = encodeCopyDataFrame(1, u"{}");
    ASSERT_EQ(static_cast<ssize_t>(frame.size()), write(sender, frame.data(), frame.size()));
    ASSERT_TRUE(runUntil([&] { return kept.size() == 1; }));
    EXPECT_FALSE(closedByServer(sender));
    kept.clear();  // the page went away before answering
    EXPECT_TRUE(closedByServer(sender));
    close(sender);
  }
  close(*listener);
}

}  // namespace
}  // namespace veltrisko
