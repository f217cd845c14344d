/*
 * Drives VtHttpFilter through the interception layer's events, with a gmock double taking the
 * place of every layer call, and checks the request-line and header helpers it relies on. The
 * fixture writes enciphered block and allow bases and an exception list into a temporary folder
 * and loads them. Each setting change is a registry write followed by loadSettings, so it is in
 * force before the next event. The double clones every posted object and answers image-path
 * queries from a pid table, so tests can inspect both the replies and the browser test. The
 * counters are shared sums, so tests compare their differences.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "filter/counters.h"
#include "filter/request_inspection.h"
#include "filter/vt_http_filter.h"
#include "testing/fake_registry_store.h"
#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

// Records what the filter object asks of the interception layer; image paths
// come from a table of process ids.
class MockInterceptionCalls : public InterceptionCalls {
 public:
  // Default actions make the double behave like a working layer; a test can replace one with its
  // own ON_CALL, as FailedReplyStillCountsAsBlocked does for postObject.
  MockInterceptionCalls() {
    ON_CALL(*this, postObject(_, _)).WillByDefault(Invoke([this](uint64_t id, PFObject* object) {
      // Stores a clone, so the recorded object stays readable after the test's own PFObjectPtr has
      // been released; answers 1, the layer taking it.
      posted.push_back({id, object->clone()});
      return 1;
    }));
    ON_CALL(*this, getProcessName(_, _, _))
        .WillByDefault(Invoke([this](uint32_t pid, wchar_t* buffer, uint32_t len) {
          auto it = paths.find(pid);
          // An unknown pid, or a path that does not fit in len together with its terminating null,
          // answers 0, just like a process whose path cannot be read; a 10-character path needs
          // len of at least 11.
          if (it == paths.end() || it->second.size() + 1 > len) return 0;
          std::wcsncpy(buffer, it->second.c_str(), len);
          return 1;
        }));
  }
  MOCK_METHOD(NfStatus, tcpDisableFiltering, (uint64_t id), (override));
  MOCK_METHOD(int, addFilter, (uint64_t id, int type, uint32_t flags, int target, int base_type),
              (override));
  MOCK_METHOD(int, postObject, (uint64_t id, PFObject* object), (override));
  MOCK_METHOD(int, getProcessName, (uint32_t pid, wchar_t* buffer, uint32_t len), (override));
  MOCK_METHOD(void, setHttpsFiltering, (bool on), (override));

  // posted keeps every object given to postObject, in call order; paths maps pid to image path,
  // and erasing an entry makes that process unreadable.
  struct Posted {
    uint64_t id;
    std::unique_ptr<PFObject> object;
  };
  std::vector<Posted> posted;
  std::map<uint32_t, std::wstring> paths;
};

// Puts a base's text into the enciphered form that loadUrlBases reads from disk; the dereference
// expects encipherBase to succeed.
std::string enciphered(std::string_view text) { return *encipherBase(text, kDefaultUrlBaseKey); }

// Builds a layer object with three streams: status line, header block and body, in that index
// order; wholeObject joins them in the same order.
PFObjectPtr makeObject(int type, std::string_view line, std::string_view header,
                       std::string_view body = "") {
  PFObjectPtr object(PFObject_create(type, 3));
  object->getStream(kPFStreamStatus)->write(line);
  object->getStream(kPFStreamHeader)->write(header);
  object->getStream(kPFStreamBody)->write(body);
  return object;
}

PFObjectPtr makeRequest(std::string_view line, std::string_view header, std::string_view body = "") {
  return makeObject(kPFObjectHttpRequest, line, header, body);
}

std::string wholeObject(PFObject& object) {
  std::string bytes;
  for (int i = 0; i < object.streamCount(); ++i) bytes += object.getStream(i)->view();
  return bytes;
}

TEST(RequestInspectionTest, BuildRequestUrl) {
  struct Case {
    int type;
    std::string_view line;
    std::string_view header;
    std::string_view url;
  };
  const Case cases[] = {
      {200, "GET /a/b.js?x=1 HTTP/1.1\r\n", "Host: Ads.Site\r\n\r\n", "http://Ads.Site/a/b.js?x=1"},
      {200, "GET /x HTTP/1.1\r\n", "Host: ads.site:8080\r\n\r\n", "http://ads.site:8080/x"},
      {200, "GET http://other.net/p HTTP/1.1\r\n", "Host: ads.site\r\n\r\n", "http://other.net/p"},
      {200, "GET HTTP://other.net/p HTTP/1.1\r\n", "Host: h.com\r\n\r\n", "http://h.comHTTP://other.net/p"},
      {200, "GET /only-target HTTP/1.1\r\n", "Accept: */*\r\n\r\n", "/only-target"},
      {200, "GET /no-version\r\n", "Host: h.com\r\n\r\n", "http://h.com"},
      {200, "garbage\r\n", "Host: h.com\r\n\r\n", "http://h.com"},
      {200, "GET /x HTTP/1.1\r\n", "HOST: first.com\r\nHost: second.com\r\n\r\n", "http://first.com/x"},
      {200, "CONNECT h.com:443 HTTP/1.1\r\n", "Host: h.com:443\r\n\r\n", "http://h.com:443h.com:443"},
      {201, "HTTP/1.1 200 OK\r\n", "Host: h.com\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.line);
    PFObjectPtr object = makeObject(c.type, c.line, c.header);
    EXPECT_EQ(buildRequestUrl(object.get()), c.url);
  }
}

// Header names match in any case and the first of two repeated headers wins. Blanks and tabs after
// the colon are dropped, a folded continuation line stays in the value with its CRLF, and an
// absent header gives an empty string.
TEST(RequestInspectionTest, FirstHeaderValue) {
  PFObjectPtr object = makeRequest(
      "GET / HTTP/1.1\r\n",
      "Host: a.com\r\nREFERER:  \thttp://page.org/\r\nX-Two: 1\r\nx-two: 2\r\nX-Fold: a\r\n b\r\n\r\n");
  EXPECT_EQ(firstHeaderValue(object.get(), "host"), "a.com");
  EXPECT_EQ(firstHeaderValue(object.get(), "HOST"), "a.com");
  EXPECT_EQ(firstHeaderValue(object.get(), "Referer"), "http://page.org/");
  EXPECT_EQ(firstHeaderValue(object.get(), "x-two"), "1");
  EXPECT_EQ(firstHeaderValue(object.get(), "X-Fold"), "a\r\n b");
  EXPECT_EQ(firstHeaderValue(object.get(), "Cookie"), "");
}

// A filter object with a block base, an allow base and an exception list,
// and the layer replaced by the mock.
class FilterEventsTest : public ::testing::Test {
 protected:
  // The block base holds four rules joined by "#": two host rules, an exception rule for
  // ads.site's /ok/ path and an image-only host rule. both.net is also in the allow base, so it
  // passes only while showGoodAd is on. friend.org is the only exception-list entry.
  void SetUp() override {
    dir_.write("urlbase_b.dat.enc",
               enciphered("||ads.site^#||both.net^#@@||ads.site/ok/#||img.site^$image"));
    dir_.write("urlbase_a.dat.enc", enciphered("||both.net^"));
    dir_.write("white_list_antibanner.txt", "friend.org\n");
    (void)filter_.loadWhiteList(dir_.path());
    filter_.loadUrlBases(dir_.path(), kDefaultUrlBaseKey);
    setSetting("antibanner", "true");
  }

  // Writes one string value under the current user's settings key, then rereads every setting, so
  // values written earlier in the same test stay in force.
  void setSetting(std::string_view name, std::string_view value) {
    store_.set(RegHive::kCurrentUser, kSettingsKeyPath, name, RegValue::sz(std::string(value)));
    filter_.loadSettings(store_);
  }

  TempDir dir_;
  FakeRegistryStore store_;
  // NiceMock keeps calls that have no expectation silent. It is declared before filter_ because
  // the filter holds a reference to it: it is built first and destroyed last.
  NiceMock<MockInterceptionCalls> calls_;
  VtHttpFilter filter_{calls_};
};

// Checks the reply stream by stream: a 204 status line, a header block that closes the connection,
// and an empty body.
TEST_F(FilterEventsTest, NoContentReplyBytes) {
  EXPECT_TRUE(filter_.postNoContentReply(7));
  ASSERT_EQ(calls_.posted.size(), 1u);
  PFObject& reply = *calls_.posted[0].object;
  EXPECT_EQ(calls_.posted[0].id, 7u);
  EXPECT_EQ(reply.type(), kPFObjectHttpResponse);
  EXPECT_EQ(reply.getStream(0)->view(), "HTTP/1.1 204 No Content\r\n");
  EXPECT_EQ(reply.getStream(1)->view(), "Connection: close\r\n\r\n");
  EXPECT_EQ(reply.getStream(2)->size(), 0u);
  EXPECT_EQ(wholeObject(reply), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

// A tunnel passes when its host is an exception-list entry or a subdomain of one, and is filtered
// further otherwise. Other objects and responses pass, a blocked request also gets exactly one 204
// reply, and the unknown type 150 is filtered. With antibanner off, every object passes and
// nothing is posted.
TEST_F(FilterEventsTest, PartVerdictsByObjectType) {
  struct Case {
    int type;
    std::string_view line;
    std::string_view header;
    int verdict;
    size_t replies;
  };
  const Case cases[] = {
      {kPFObjectTunnel, "friend.org", "", kPFPartPass, 0},
      {kPFObjectTunnel, "cdn.friend.org", "", kPFPartPass, 0},
      {kPFObjectTunnel, "ads.site", "", kPFPartFilter, 0},
      {kPFObjectOther, "x", "", kPFPartPass, 0},
      {kPFObjectHttpRequest, "GET /b.gif HTTP/1.1\r\n", "Host: ads.site\r\n\r\n", kPFPartBlock, 1},
      {kPFObjectHttpRequest, "GET /b.gif HTTP/1.1\r\n", "Host: news.org\r\n\r\n", kPFPartPass, 0},
      {kPFObjectHttpResponse, "HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n\r\n", kPFPartPass, 0},
      {150, "x", "", kPFPartFilter, 0},
  };
  for (bool enabled : {true, false}) {
    setSetting("antibanner", enabled ? "true" : "false");
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "enabled " << enabled << " type " << c.type << " "
                                      << c.line << c.header);
      // Cleared for each row, so the reply count belongs to this object alone.
      calls_.posted.clear();
      PFObjectPtr object = makeObject(c.type, c.line, c.header);
      EXPECT_EQ(filter_.onDataPartAvailable(3, object.get()), enabled ? c.verdict : kPFPartPass);
      EXPECT_EQ(calls_.posted.size(), enabled ? c.replies : 0u);
      for (const auto& posted : calls_.posted)
        EXPECT_EQ(wholeObject(*posted.object), kNoContentReply);
    }
  }
}

// For a whole object exactly one object is posted back to the same id: the 204 reply in place of a
// blocked request, otherwise the request unchanged, even an ads.site request when filtering is
// off.
TEST_F(FilterEventsTest, WholeObjectsArePostedUnlessBlocked) {
  struct Case {
    bool enabled;
    std::string_view host;
    std::string_view posted;
  };
  const std::string blocked_request = "GET /x HTTP/1.1\r\nHost: ads.site\r\n\r\n";
  const std::string passed_request = "GET /x HTTP/1.1\r\nHost: news.org\r\n\r\n";
  const Case cases[] = {
      {true, "ads.site", kNoContentReply},
      {true, "news.org", passed_request},
      {false, "ads.site", blocked_request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.enabled << " " << c.host);
    setSetting("antibanner", c.enabled ? "true" : "false");
    calls_.posted.clear();
    PFObjectPtr object =
        makeRequest("GET /x HTTP/1.1\r\n", "Host: " + std::string(c.host) + "\r\n\r\n");
    filter_.onDataAvailable(9, object.get());
    ASSERT_EQ(calls_.posted.size(), 1u);
    EXPECT_EQ(calls_.posted[0].id, 9u);
    EXPECT_EQ(wholeObject(*calls_.posted[0].object), c.posted);
  }
}

// An outgoing browser connection gets three addFilter calls with exactly these arguments and is
// never released; InSequence fails the test if they come in any other order.
TEST_F(FilterEventsTest, ConnectionsOfBrowsersGetTheThreeFiltersInOrder) {
  calls_.paths[100] = L"/usr/lib/chromium/chromium";
  calls_.paths[200] = L"/usr/bin/gedit";
  auto record = [](uint8_t direction, uint32_t pid) {
    return TcpConnectionRecord(direction, "127.0.0.1", 5000, "127.0.0.1", 8421,
                               [pid] { return pid; });
  };
  {
    InSequence order;
    EXPECT_CALL(calls_, addFilter(1, 500, 0u, 3, 0));
    EXPECT_CALL(calls_, addFilter(1, 100, 0x40u, 3, 0));
    EXPECT_CALL(calls_, addFilter(1, 200, 0u, 3, 0));
  }
  EXPECT_CALL(calls_, tcpDisableFiltering(1)).Times(0);
  TcpConnectionRecord browser_out = record(kNfDirectionOut, 100);
  filter_.onTcpConnected(1, &browser_out);
  ::testing::Mock::VerifyAndClearExpectations(&calls_);

  // An incoming connection of a browser: neither filtered nor released.
  EXPECT_CALL(calls_, addFilter(_, _, _, _, _)).Times(0);
  EXPECT_CALL(calls_, tcpDisableFiltering(_)).Times(0);
  TcpConnectionRecord browser_in = record(kNfDirectionIn, 100);
  filter_.onTcpConnected(2, &browser_in);
  ::testing::Mock::VerifyAndClearExpectations(&calls_);

  // Another program, an unknown process, and a browser while filtering is off: released.
  EXPECT_CALL(calls_, addFilter(_, _, _, _, _)).Times(0);
  // Released connections: a program that is not a browser, pid 0 which has no path in the table,
  // and a browser after antibanner is switched off. Each is released once and none gets a filter.
  EXPECT_CALL(calls_, tcpDisableFiltering(3));
  EXPECT_CALL(calls_, tcpDisableFiltering(4));
  EXPECT_CALL(calls_, tcpDisableFiltering(5));
  TcpConnectionRecord editor = record(kNfDirectionOut, 200);
  filter_.onTcpConnected(3, &editor);
  TcpConnectionRecord unknown = record(kNfDirectionOut, 0);
  filter_.onTcpConnected(4, &unknown);
  // Switched between two events, which shows the setting is read for each new connection.
  setSetting("antibanner", "false");
  TcpConnectionRecord browser_off = record(kNfDirectionOut, 100);
  filter_.onTcpConnected(5, &browser_off);
}

// A path matches when it ends in a listed name, in any letter case, so a path ending in "browser"
// counts, while a last component that only starts with a listed name does not. The second pass
// adds curl and wrk from a setting whose blanks, letter case and empty items parseProgramNames
// removes.
TEST_F(FilterEventsTest, BrowserProcesses) {
  struct Case {
    std::wstring path;
    bool browser;
  };
  const Case cases[] = {
      {L"/usr/lib/chromium/chromium", true},
      {L"/opt/google/chrome/chrome", true},
      {L"/opt/Google/Chrome/CHROME", true},
      {L"/usr/lib/firefox-esr/firefox-esr", true},
      {L"/usr/lib/firefox/firefox", true},
      {L"/usr/bin/opera", true},
      {L"/opt/yandex/yandex-browser", true},  // plain suffix test
      {L"/usr/bin/chromedriver", false},
      {L"/usr/bin/curl", false},
      {L"/usr/bin/wrk", false},
      {L"", false},
  };
  for (bool extras : {false, true}) {
    setSetting("extra_browsers", extras ? " Curl ;wrk,, " : "");
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "extras " << extras << " path "
                                      << std::string(c.path.begin(), c.path.end()));
      calls_.paths[42] = c.path;
      // With the setting on, only the two paths ending in curl or wrk turn into browsers.
      bool added = extras && (c.path.ends_with(L"curl") || c.path.ends_with(L"wrk"));
      EXPECT_EQ(filter_.isBrowserProcess(42), c.browser || added);
    }
  }
  calls_.paths.erase(42);  // the process is gone: its path cannot be read
  EXPECT_FALSE(filter_.isBrowserProcess(42));
}

TEST_F(FilterEventsTest, CountersAndCollector) {
  struct Case {
    int type;
    std::string_view header;
    uint64_t blocked;
    uint32_t recorded;
  };
  setSetting("showGoodAd", "true");
  const std::string line = "GET /s.js HTTP/1.1\r\n";
  const Case cases[] = {
      {kPFObjectHttpRequest, "Host: ads.site\r\nReferer: http://news.org/\r\n\r\n", 1, 0},
      {kPFObjectHttpRequest, "Host: cdn.other.net\r\nReferer: http://news.org/\r\n\r\n", 0, 1},
      {kPFObjectHttpRequest, "Host: ads.site\r\nReferer: http://www.friend.org/\r\n\r\n", 0, 0},
      {kPFObjectHttpRequest, "Host: both.net\r\nReferer: http://news.org/\r\n\r\n", 0, 0},
      {kPFObjectHttpResponse, "Content-Length: 4\r\n\r\n", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.header);
    SuspectCollector& collector = filter_.collector();
    const uint32_t records = collector.recordCountForTest();
    // The counters keep growing across tests, so each row measures only the change it causes.
    const uint64_t traffic = trafficBytes, blocked = blockedUrlCount;
    PFObjectPtr object = makeObject(c.type, line, c.header, "body");
    filter_.onDataPartAvailable(1, object.get());
    EXPECT_EQ(trafficBytes - traffic, line.size() + c.header.size() + 4);
    EXPECT_EQ(blockedUrlCount - blocked, c.blocked);
    EXPECT_EQ(collector.recordCountForTest() - records, c.recorded);
  }
  EXPECT_EQ(antiphishUrlCount, 0u);
  EXPECT_EQ(antiphishBlockCount, 0u);
}

// The request's own headers give its type and site; a request an exception
// rule lets through is neither blocked nor handed to the suspect collector.
TEST_F(FilterEventsTest, FetchHeadersAndExceptionRules) {
  struct Case {
    std::string_view line;
    std::string_view header;
    int verdict;
  };
  // Rows: Sec-Fetch-Dest naming an image (in any case), an image Accept, or a .png path each make
  // the request match the image-only rule; a script destination outweighs the .png path; the /ok/
  // exception rule lets ads.site pass; a top-level navigation to a blocked host is still blocked.
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\n", "Host: img.site\r\nSec-Fetch-Dest: image\r\n\r\n", kPFPartBlock},
      {"GET /a HTTP/1.1\r\n", "Host: img.site\r\nsec-fetch-dest: Image\r\n\r\n", kPFPartBlock},
      {"GET /a.png HTTP/1.1\r\n", "Host: img.site\r\nSec-Fetch-Dest: script\r\n\r\n", kPFPartPass},
      {"GET /a HTTP/1.1\r\n", "Host: img.site\r\nAccept: image/webp,*/*\r\n\r\n", kPFPartBlock},
      {"GET /a.png HTTP/1.1\r\n", "Host: img.site\r\n\r\n", kPFPartBlock},
      {"GET /ok/a.js HTTP/1.1\r\n", "Host: ads.site\r\nReferer: http://news.org/\r\n\r\n",
       kPFPartPass},
      {"GET / HTTP/1.1\r\n",
       "Host: ads.site\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\n\r\n",
       kPFPartBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.line << c.header);
    SuspectCollector& collector = filter_.collector();
    const uint32_t records = collector.recordCountForTest();
    PFObjectPtr object = makeRequest(c.line, c.header);
    EXPECT_EQ(filter_.onDataPartAvailable(1, object.get()), c.verdict);
    EXPECT_EQ(collector.recordCountForTest(), records);
  }
}

// The request line and host are lower-cased before matching, so the upper-case host still hits the
// ads.site rule.
TEST_F(FilterEventsTest, UpperCaseRequestsAreMatchedLowerCased) {
  PFObjectPtr object = makeRequest("GET /X.GIF HTTP/1.1\r\n", "HOST: ADS.SITE\r\n\r\n");
  EXPECT_EQ(filter_.onDataPartAvailable(1, object.get()), kPFPartBlock);
}

// The layer refusing the 204 reply changes neither the verdict nor the count: the request is still
// blocked and counted once.
TEST_F(FilterEventsTest, FailedReplyStillCountsAsBlocked) {
  ON_CALL(calls_, postObject(_, _)).WillByDefault(Return(0));
  const uint64_t blocked = blockedUrlCount;
  PFObjectPtr object = makeRequest("GET /x HTTP/1.1\r\n", "Host: ads.site\r\n\r\n");
  EXPECT_EQ(filter_.onDataPartAvailable(1, object.get()), kPFPartBlock);
  EXPECT_EQ(blockedUrlCount - blocked, 1u);
}

// The setting reaches the layer inverted: https_filter "true" (do not check secure traffic)
// switches the layer's HTTPS filtering off, and "false" switches it on. Expectations are set
// before each change, so they are met in order.
TEST_F(FilterEventsTest, SecureTrafficSetting) {
  EXPECT_CALL(calls_, setHttpsFiltering(true));
  setSetting("https_filter", "false");
  EXPECT_CALL(calls_, setHttpsFiltering(false));
  setSetting("https_filter", "true");
}

// Blanks inside a name ("x y") are kept; blanks and tabs around a name are dropped, as are empty
// pieces between separators and after the last one.
TEST(ProgramNamesTest, Split) {
  EXPECT_EQ(parseProgramNames(" Curl ;wrk,,\tx y ;"),
            (std::vector<std::string>{"curl", "wrk", "x y"}));
  EXPECT_TRUE(parseProgramNames("").empty());
}

}  // namespace
}  // namespace veltrisko
