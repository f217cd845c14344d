/*
 * Checks the hand-over pieces one layer at a time: the frame round trip and its size checks,
 * command-line truncation and the exclusive lock. It then drives the incremental reader with
 * pieces of several sizes and runs real socket exchanges, with a thread on one side. The last test
 * counts umask calls through a linker wrap, to show that creating the socket never touches the
 * process umask and leaves only the socket file behind.
 */
#include "app/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

// Every frame must be 20 header bytes, 2 per UTF-16 unit and 2 for the zero; the surrogate-pair
// case is two units, so 20 + 4 + 2 = 26 bytes.
TEST(CopyDataFrameTest, FieldsAndRoundTrip) {
  struct Case {
    const char* what;
    uint64_t kind;
    std::u16string text;
  };
  const Case cases[] = {
      {"empty command line", 0, u""},
      {"is_autoruned", 0, u"is_autoruned"},
      {"suspect report", 1, u"{\"a\":[\"http://x/\u00e9\"]}"},
      {"surrogate pair", 0, u"\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = encodeCopyDataFrame(c.kind, c.text);
    // For "is_autoruned" (12 units) that is 20 + 24 + 2 = 46.
    ASSERT_EQ(20 + 2 * c.text.size() + 2, bytes.size());
    Result<CopyDataFrame> f = decodeCopyDataFrame(bytes);
    ASSERT_TRUE(f.isOk()) << f.status().toString();
    EXPECT_EQ(c.kind, f->wparam);
    EXPECT_EQ(c.text.size(), f->dw_data);
    EXPECT_EQ(2 * c.text.size() + 2, f->cb_data);
    EXPECT_EQ(c.text, f->text);
  }
}

TEST(CopyDataFrameTest, RefusesFramesWhoseSizesDisagree) {
  std::string good = encodeCopyDataFrame(0, u"abc");
  std::string no_terminator = good;
  // Replaces the low byte of the zero unit, so the text lacks its terminator while the sizes still
  // agree.
  no_terminator[no_terminator.size() - 2] = 'x';
  for (const std::string& bad :
       {good.substr(0, 10), good.substr(0, good.size() - 2), good + "zz", no_terminator}) {
    EXPECT_FALSE(decodeCopyDataFrame(bad).isOk());
  }
}

TEST(CopyDataFrameTest, CommandLineKeepsItsFirst2000Units) {
  std::u16string long_line(2500, u'x');
  // Index 1999 is the 2000th unit, so it must be the last unit kept.
  long_line[1999] = u'y';
  std::u16string cut = truncateCommandLine(long_line);
  ASSERT_EQ(2000u, cut.size());
  EXPECT_EQ(u'y', cut.back());
  EXPECT_EQ(u"short", truncateCommandLine(u"short"));
  // A pair across the limit is dropped whole.
  std::u16string pair(1999, u'a');
  // 1999 units plus a two-unit pair make 2001, so keeping 2000 would split the pair.
  pair += u"\U0001F600";
  EXPECT_EQ(1999u, truncateCommandLine(pair).size());
}

TEST(InstanceTest, LockIsExclusiveAndReleasedWithItsHolder) {
  TempDir dir;
  Result<std::optional<int>> first = acquireInstanceLock(dir.str());
  ASSERT_TRUE(first.isOk());
  ASSERT_TRUE(first->has_value());
  // A second attempt, even from the same process, must see the lock as held and answer no
  // descriptor rather than an error.
  Result<std::optional<int>> second = acquireInstanceLock(dir.str());
  ASSERT_TRUE(second.isOk());
  EXPECT_FALSE(second->has_value());
  // Closing the holder's descriptor must release the lock, since the third attempt succeeds.
  close(**first);
  Result<std::optional<int>> third = acquireInstanceLock(dir.str());
  ASSERT_TRUE(third.isOk());
  EXPECT_TRUE(third->has_value());
  close(**third);
}

// Reads one frame from a non-blocking accepted connection, waiting for its
// bytes at most `rounds` × 100 ms.
CopyDataFrameReader::State readFrame(int fd, CopyDataFrameReader& reader, int rounds = 50) {
  // Between reads, poll waits up to 100 ms for more bytes, so the default 50 rounds give a frame
  // about five seconds.
  for (int i = 0; i < rounds; ++i) {
    CopyDataFrameReader::State s = readAvailable(fd, reader);
    if (s != CopyDataFrameReader::State::kNeedMore) return s;
    pollfd p{fd, POLLIN, 0};
    (void)poll(&p, 1, 100);
  }
  return reader.state();
}

TEST(CopyDataFrameReaderTest, TakesAFrameInAnyPieces) {
  const std::string bytes = encodeCopyDataFrame(1, u"{\"urls\":[\"http://x/\"]}");
  // Sizes 19 and 20 end the first piece one byte short of the header and exactly on it; the last
  // size delivers the whole frame at once.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{19}, size_t{20}, bytes.size()}) {
    SCOPED_TRACE(piece);
    CopyDataFrameReader reader;
    CopyDataFrameReader::State state = CopyDataFrameReader::State::kNeedMore;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      // The reader may report kDone only after the final piece, never earlier.
      ASSERT_EQ(CopyDataFrameReader::State::kNeedMore, state) << "done early at " << at;
      state = reader.feed(std::string_view(bytes).substr(at, piece));
    }
    ASSERT_EQ(CopyDataFrameReader::State::kDone, state);
    EXPECT_EQ(1u, reader.frame().wparam);
    EXPECT_EQ(u"{\"urls\":[\"http://x/\"]}", reader.frame().text);
  }
}

TEST(CopyDataFrameReaderTest, RefusesBadFrames) {
  std::string oversized(20, '\0');
  oversized[16] = oversized[17] = oversized[18] = oversized[19] = '\x7f';  // cbData near 2 GB
  std::string odd = encodeCopyDataFrame(0, u"abc");
  // The original cbData was 8, so only its low byte changes and cbData becomes 7. Cutting the
  // frame to 27 = 20 + 7 bytes makes the size match, so only the odd count is wrong.
  odd[16] = 7;  // an odd byte count
  odd.resize(27);
  struct Case {
    const char* what;
    std::string bytes;
  };
  for (const Case& c : {Case{"cbData beyond the limit", oversized}, Case{"odd cbData", odd},
                        Case{"bytes after the frame", encodeCopyDataFrame(0, u"a") + "x"}}) {
    SCOPED_TRACE(c.what);
    CopyDataFrameReader reader;
    EXPECT_EQ(CopyDataFrameReader::State::kBad, reader.feed(c.bytes));
  }
}

TEST(InstanceTest, HandOverReachesTheListenerAndWaitsForItsAnswer) {
  TempDir dir;
  // Before any listener exists the socket file is absent, which must surface as kNotFound.
  EXPECT_EQ(StatusCode::kNotFound,
            sendToRunningInstance(dir.str(), 0, u"x", std::chrono::seconds(5)).code());

  Result<int> listener = listenInstanceSocket(dir.str());
  ASSERT_TRUE(listener.isOk()) << listener.status().toString();
  struct stat st {};
  ASSERT_EQ(0, stat((dir.str() + "/" + kSocketName).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  CopyDataFrame received;
  // The server thread stands in for the window: it waits for a connection, reads the frame, and
  // only then answers, which releases the blocked sender.
  std::thread server([&] {
    pollfd p{*listener, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    Result<int> client = acceptHandOverClient(*listener);
    ASSERT_TRUE(client.isOk()) << client.status().toString();
    CopyDataFrameReader reader;
    ASSERT_EQ(CopyDataFrameReader::State::kDone, readFrame(*client, reader));
    received = reader.frame();
    answerHandOverClient(*client);
    close(*client);
  });
  // This blocks until the server thread has answered, so joining right after cannot hang on a
  // finished sender.
  Status s = sendToRunningInstance(dir.str(), 0, u"is_autoruned", std::chrono::seconds(5));
  server.join();
  EXPECT_TRUE(s.isOk()) << s.toString();
  EXPECT_EQ(0u, received.wparam);
  EXPECT_EQ(u"is_autoruned", received.text);
  close(*listener);
}

TEST(InstanceTest, ListenerRefusesOversizedFramesAndEarlyCloses) {
  TempDir dir;
  Result<int> listener = listenInstanceSocket(dir.str());
  ASSERT_TRUE(listener.isOk());
  std::string oversized(20, '\0');
  oversized[16] = oversized[17] = oversized[18] = oversized[19] = '\x7f';
  // The oversized header must be refused from its 20 bytes alone; 23 of the 28 bytes of "abc"
  // followed by a close must be refused as an early close.
  for (const std::string& sent : {oversized, encodeCopyDataFrame(0, u"abc").substr(0, 23)}) {
    SCOPED_TRACE(sent.size());
    std::thread client([&] {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::string path = dir.str() + "/" + kSocketName;
      std::copy(path.begin(), path.end(), addr.sun_path);
      ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
      ASSERT_EQ(static_cast<ssize_t>(sent.size()), write(fd, sent.data(), sent.size()));
      close(fd);  // the short frame ends here
    });
    pollfd p{*listener, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    Result<int> conn = acceptHandOverClient(*listener);
    ASSERT_TRUE(conn.isOk());
    CopyDataFrameReader reader;
    EXPECT_EQ(CopyDataFrameReader::State::kBad, readFrame(*conn, reader));
    close(*conn);
    client.join();
  }
  close(*listener);
}

// Files other threads create keep the user's umask: making the socket never
// changes it.
int g_umask_calls = 0;

TEST(InstanceTest, ListeningLeavesTheProcessUmaskAlone) {
  TempDir dir;
  g_umask_calls = 0;
  // A socket left by a dead instance is replaced.
  Result<int> stale = listenInstanceSocket(dir.str());
  ASSERT_TRUE(stale.isOk());
  close(*stale);
  Result<int> listener = listenInstanceSocket(dir.str());
  ASSERT_TRUE(listener.isOk()) << listener.status().toString();
  EXPECT_EQ(0, g_umask_calls);
  struct stat st {};
  ASSERT_EQ(0, stat((dir.str() + "/" + kSocketName).c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // Only the socket is left in the folder.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.str())) {
    (void)e;
    ++entries;
  }
  // Counting entries shows that no temporary file is left beside the socket.
  EXPECT_EQ(1, entries);
  // With nobody accepting, the 1 ms wait times out. The test only needs the error to differ from
  // kNotFound, which shows that the replaced socket is found and connected to.
  EXPECT_TRUE(sendToRunningInstance(dir.str(), 0, u"x", std::chrono::milliseconds(1)).code() !=
              StatusCode::kNotFound);
  close(*listener);
}

}  // namespace
}  // namespace veltrisko

// The test binary is linked with --wrap=umask: every call of the program's
// code lands here.
extern "C" mode_t __real_umask(mode_t mask);
// Counts each umask call before passing it on, so the call still takes effect.
extern "C" mode_t __wrap_umask(mode_t mask) {
  ++veltrisko::g_umask_calls;
  return __real_umask(mask);
}
