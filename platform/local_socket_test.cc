/*
 * Exercises the local-socket helpers against real sockets and lock files in a temporary folder.
 * The first test takes a listener, a same-user client and the accepted end through the mode check,
 * non-blocking and deadline-bound reads, peer close and replacement of a leftover socket file. The
 * second shows that a lock file is held by one descriptor at a time.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(LocalSocketTest, ListenConnectAndExchangeBytes) {
  TempDir dir;
  const std::string path = dir.file("s.sock");
  Result<int> listener = listenLocalSocket(path);
  ASSERT_TRUE(listener) << listener.status().toString();
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // Only the permission bits are compared: 0600 is read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // No client has connected yet, so a non-blocking accept must return kIoError at once instead of
  // waiting.
  EXPECT_EQ(StatusCode::kIoError, acceptSameUserPeer(*listener).status().code()) << "none waits";

  Result<int> client = connectSameUserSocket(path);
  ASSERT_TRUE(client) << client.status().toString();
  Result<int> served = acceptSameUserPeer(*listener);
  ASSERT_TRUE(served) << served.status().toString();

  // The accepted end is non-blocking, so a read with nothing waiting gives "" rather than an error
  // or a wait.
  Result<std::string> nothing = receiveWaiting(*served, 16);
  ASSERT_TRUE(nothing);
  EXPECT_EQ("", *nothing) << "nothing waits yet";
  ASSERT_TRUE(sendAll(*client, "hello"));
  // The bytes arrive at once on a local socket; a few rounds allow for a slow machine.
  Result<std::string> got = receiveWaiting(*served, 16);
  // Up to 200 rounds of 5 ms, about one second, stopping early once a read fails or returns bytes.
  for (int i = 0; i < 200 && got && got->empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(5));
    got = receiveWaiting(*served, 16);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ("hello", *got);

  sendWithoutWaiting(*served, "!");
  char answer = 0;
  ASSERT_TRUE(receiveExactly(*client, &answer, 1, steady_clock::now() + milliseconds(5000)));
  EXPECT_EQ('!', answer);
  // Nothing more was sent, so this one-byte read waits out its 50 ms and reports kTimeout.
  EXPECT_EQ(StatusCode::kTimeout,
            receiveExactly(*client, &answer, 1, steady_clock::now() + milliseconds(50)).code());

  closeDescriptor(*client);
  // The client has closed and nothing is left unread, so the read reports kUnavailable rather than
  // "".
  Result<std::string> closed = receiveWaiting(*served, 16);
  EXPECT_EQ(StatusCode::kUnavailable, closed.status().code());
  closeDescriptor(*served);
  closeDescriptor(*listener);

  // A socket file that nobody listens on, and no file at all.
  EXPECT_EQ(StatusCode::kNotFound, connectSameUserSocket(path).status().code());
  EXPECT_EQ(StatusCode::kNotFound, connectSameUserSocket(dir.file("none")).status().code());
  // A new listener replaces the socket file a dead one left.
  Result<int> again = listenLocalSocket(path);
  ASSERT_TRUE(again) << again.status().toString();
  closeDescriptor(*again);
}

TEST(LocalSocketTest, LockFileIsHeldByOneHolderAtATime) {
  TempDir dir;
  const std::string path = dir.file("x.lock");
  Result<std::optional<int>> first = lockFileExclusively(path);
  ASSERT_TRUE(first && first->has_value()) << first.status().toString();
  // A second attempt while the first descriptor is still open gives an empty optional, not an
  // error.
  Result<std::optional<int>> second = lockFileExclusively(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  // Closing the holder's descriptor releases the lock, which is why the third attempt succeeds.
  closeDescriptor(**first);
  Result<std::optional<int>> third = lockFileExclusively(path);
  ASSERT_TRUE(third && third->has_value());
  closeDescriptor(**third);
  // The parent folder "no" does not exist, so the lock file cannot be created and the call fails
  // with kIoError.
  EXPECT_EQ(StatusCode::kIoError, lockFileExclusively(dir.file("no/x.lock")).status().code());
}

}  // namespace
}  // namespace veltrisko
