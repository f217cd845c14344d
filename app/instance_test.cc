#include "app/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace veltrisko {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vt-instance-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { (void)!std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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
  no_terminator[no_terminator.size() - 2] = 'x';
  for (const std::string& bad :
       {good.substr(0, 10), good.substr(0, good.size() - 2), good + "zz", no_terminator}) {
    EXPECT_FALSE(decodeCopyDataFrame(bad).isOk());
  }
}

TEST(CopyDataFrameTest, CommandLineKeepsItsFirst2000Units) {
  std::u16string long_line(2500, u'x');
  long_line[1999] = u'y';
  std::u16string cut = truncateCommandLine(long_line);
  ASSERT_EQ(2000u, cut.size());
  EXPECT_EQ(u'y', cut.back());
  EXPECT_EQ(u"short", truncateCommandLine(u"short"));
  // A pair across the limit is dropped whole.
  std::u16string pair(1999, u'a');
  pair += u"\U0001F600";
  EXPECT_EQ(1999u, truncateCommandLine(pair).size());
}

TEST(InstanceTest, LockIsExclusiveAndReleasedWithItsHolder) {
  TempDir dir;
  Result<std::optional<int>> first = acquireInstanceLock(dir.path());
  ASSERT_TRUE(first.isOk());
  ASSERT_TRUE(first->has_value());
  Result<std::optional<int>> second = acquireInstanceLock(dir.path());
  ASSERT_TRUE(second.isOk());
  EXPECT_FALSE(second->has_value());
  close(**first);
  Result<std::optional<int>> third = acquireInstanceLock(dir.path());
  ASSERT_TRUE(third.isOk());
  EXPECT_TRUE(third->has_value());
  close(**third);
}

TEST(InstanceTest, HandOverReachesTheListenerAndWaitsForItsAnswer) {
  TempDir dir;
  EXPECT_EQ(StatusCode::kNotFound,
            sendToRunningInstance(dir.path(), 0, u"x", std::chrono::seconds(5)).code());

  Result<int> listener = listenInstanceSocket(dir.path());
  ASSERT_TRUE(listener.isOk()) << listener.status().toString();
  struct stat st {};
  ASSERT_EQ(0, stat((dir.path() + "/" + kSocketName).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  CopyDataFrame received;
  std::thread server([&] {
    int client = accept(*listener, nullptr, nullptr);
    ASSERT_GE(client, 0);
    Result<CopyDataFrame> f = readFrameFromPeer(client, std::chrono::seconds(5));
    ASSERT_TRUE(f.isOk()) << f.status().toString();
    received = *f;
    char answer = 0;
    ASSERT_EQ(1, write(client, &answer, 1));
    close(client);
  });
  Status s = sendToRunningInstance(dir.path(), 0, u"is_autoruned", std::chrono::seconds(5));
  server.join();
  EXPECT_TRUE(s.isOk()) << s.toString();
  EXPECT_EQ(0u, received.wparam);
  EXPECT_EQ(u"is_autoruned", received.text);
  close(*listener);
}

TEST(InstanceTest, ListenerRefusesOversizedFrames) {
  TempDir dir;
  Result<int> listener = listenInstanceSocket(dir.path());
  ASSERT_TRUE(listener.isOk());
  std::thread client([&] {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir.path() + "/" + kSocketName;
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    std::string header(20, '\0');
    header[16] = header[17] = header[18] = header[19] = '\x7f';  // cbData near 2 GB
    ASSERT_EQ(20, write(fd, header.data(), header.size()));
    char b;
    (void)!read(fd, &b, 1);
    close(fd);
  });
  int conn = accept(*listener, nullptr, nullptr);
  EXPECT_FALSE(readFrameFromPeer(conn, std::chrono::seconds(5)).isOk());
  close(conn);
  client.join();
  close(*listener);
}

}  // namespace
}  // namespace veltrisko
