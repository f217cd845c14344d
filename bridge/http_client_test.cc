/*
 * Exercises httpFetch end to end against one loopback test server shared by the whole suite, whose
 * answers are picked by the request path. Each test builds an HttpRequest with a URL from the
 * server, calls httpFetch with options() or a changed copy, and checks the returned Status code,
 * the response status, body and final URL. Failing fetches must leave response.status at -1, so a
 * test can tell "no answer" from an HTTP error status such as 404.
 */
#include "bridge/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/http_test_server.h"

namespace veltrisko::bridge {
namespace {

using testing::TempDir;
using testing::TestHttpServer;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // start returns null when the certificates or the python child could not be made; the raw
    // pointer is kept, and SetUp turns a null into a failed assertion in each test.
    server_ = TestHttpServer::start(dir_->path(), /*tls=*/true).release();
  }
  static void TearDownTestSuite() {
    // The server is deleted before the folder because its child runs the script and reads the
    // certificates held inside that folder.
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "test server did not start"; }

  HttpClientOptions options() const {
    HttpClientOptions o;
    o.timeout = std::chrono::milliseconds(3000);
    o.ca_file = server_->caFile();
    return o;
  }

  static TempDir* dir_;
  static TestHttpServer* server_;
};
TempDir* HttpClientTest::dir_ = nullptr;
TestHttpServer* HttpClientTest::server_ = nullptr;

struct AnswerCase {
  const char* path;
  int status;
  std::string body;
  const char* final_path;
};

TEST_F(HttpClientTest, BodiesAndStatusesOverHttpAndHttps) {
  // /r301 is followed through 302 and 303 to /len, so its body and final URL are those of /len;
  // /r307 is not followed and comes back with its own status and body; a 404 is still a successful
  // fetch, with the status in the response.
  const AnswerCase cases[] = {
      {"/len", 200, "hello world", "/len"},
      {"/chunked", 200, "hello world", "/chunked"},
      {"/close", 200, testing::closeBody(), "/close"},
      {"/continue", 200, "ok", "/continue"},
      {"/r301", 200, "hello world", "/len"},
      {"/r307", 307, "moved", "/r307"},
      {"/404", 404, "no such thing", "/404"},
  };
  for (bool tls : {false, true}) {
    for (const AnswerCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << (tls ? "https " : "http ") << c.path);
      HttpRequest request;
      request.url = tls ? server_->tlsUrl(c.path) : server_->url(c.path);
      HttpResponse response;
      Status st = httpFetch(request, options(), response);
      ASSERT_TRUE(st) << st.toString();
      EXPECT_EQ(response.status, c.status);
      // Sizes are compared first so a wrong length shows as two numbers; the 10000-byte binary
      // /close body is then compared with == so a mismatch does not print it.
      EXPECT_EQ(response.body.size(), c.body.size());
      EXPECT_TRUE(response.body == c.body);
      EXPECT_EQ(response.url, tls ? server_->tlsUrl(c.final_path) : server_->url(c.final_path));
    }
  }
}

TEST_F(HttpClientTest, SendsTheExactRequestBytes) {
  HttpRequest request;
  // The fragment must not be sent while the query stays in the target; the echo shows a GET
  // carries only Host, with the port, and User-Agent, in that order.
  request.url = server_->url("/echo?a=1&b=two#fragment");
  HttpResponse response;
  ASSERT_TRUE(httpFetch(request, options(), response));
  EXPECT_EQ(response.body,
            "GET /echo?a=1&b=two HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                "\r\nUser-Agent: Microsoft-ATL-Native/12.00\r\n\r\n");
}

TEST_F(HttpClientTest, PostCarriesBodyAndHeaders) {
  HttpRequest request;
  request.method = "POST";
  request.url = server_->url("/echo");
  // The echoed head shows the caller's Host header is dropped for the client's own, other headers
  // follow User-Agent, and Content-Length 3 is added for the three-byte body.
  request.headers = {{"Content-Type", "text/plain"}, {"Host", "evil.example"}};
  request.body = "a=b";
  HttpResponse response;
  ASSERT_TRUE(httpFetch(request, options(), response));
  EXPECT_EQ(response.body,
            "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                "\r\nUser-Agent: Microsoft-ATL-Native/12.00\r\n"
                "Content-Type: text/plain\r\nContent-Length: 3\r\n\r\na=b");
}

TEST_F(HttpClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  HttpRequest request;
  request.url = server_->url("/echo");
  // A CR LF inside a header value would start a new header line, so the fetch is refused as
  // kInvalidArgument before anything is answered.
  request.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  HttpResponse response;
  Status st = httpFetch(request, options(), response);
  EXPECT_EQ(st.code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(response.status, -1);
}

TEST_F(HttpClientTest, SilentServerEndsWithTimeoutAndNoStatus) {
  HttpClientOptions o = options();
  // /silent reads the request and never answers, so with 300 ms both schemes must end in kTimeout.
  o.timeout = std::chrono::milliseconds(300);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    HttpRequest request;
    request.url = tls ? server_->tlsUrl("/silent") : server_->url("/silent");
    HttpResponse response;
    Status st = httpFetch(request, o, response);
    EXPECT_EQ(st.code(), StatusCode::kTimeout) << st.toString();
    EXPECT_EQ(response.status, -1);
  }
}

TEST_F(HttpClientTest, RedirectLoopStopsAfterTheLimit) {
  HttpRequest request;
  // /loop redirects to itself without end; the fetch must stop with kCorrupt.
  request.url = server_->url("/loop");
  HttpResponse response;
  Status st = httpFetch(request, options(), response);
  EXPECT_EQ(st.code(), StatusCode::kCorrupt) << st.toString();
}

TEST_F(HttpClientTest, BodyLimitHoldsForEveryFraming) {
  for (const char* path : {"/big", "/bigchunked", "/bigclose"}) {
    SCOPED_TRACE(path);
    HttpClientOptions o = options();
    HttpRequest request;
    request.url = server_->url(path);
    HttpResponse response;
    // Every body is exactly 5000 bytes, so 4999 must fail with kIoError whatever the framing and
    // 5000 must pass: the limit is inclusive.
    o.max_body_bytes = 4999;
    EXPECT_EQ(httpFetch(request, o, response).code(), StatusCode::kIoError);
    o.max_body_bytes = 5000;
    ASSERT_TRUE(httpFetch(request, o, response));
    EXPECT_EQ(response.body, std::string(5000, 'x'));
  }
}

TEST_F(HttpClientTest, TlsRefusesUntrustedOrMisnamedServers) {
  HttpRequest request;
  HttpResponse response;
  HttpClientOptions system_store = options();
  // Without the test CA file the server's certificate does not verify, so the handshake fails as
  // kUnavailable.
  system_store.ca_file.clear();
  request.url = server_->tlsUrl("/len");
  Status st = httpFetch(request, system_store, response);
  EXPECT_EQ(st.code(), StatusCode::kUnavailable) << st.toString();
  EXPECT_EQ(response.status, -1);

  // This certificate is signed by the trusted test CA but names other.invalid, so the name check
  // alone must refuse it.
  request.url = server_->wrongNameUrl("/len");
  st = httpFetch(request, options(), response);
  EXPECT_EQ(st.code(), StatusCode::kUnavailable) << st.toString();
  EXPECT_EQ(response.status, -1);

  // The name only in the subject, as browsers see it: not named at all.
  request.url = server_->subjectOnlyUrl("/len");
  st = httpFetch(request, options(), response);
  EXPECT_EQ(st.code(), StatusCode::kUnavailable) << st.toString();
  EXPECT_NE(st.message().find("certificate"), std::string::npos) << st.toString();
  EXPECT_EQ(response.status, -1);
}

TEST_F(HttpClientTest, RefusedConnectionGivesNoStatus) {
  // Binding to port 0 on loopback gets a free port; after close nothing listens there, so the
  // connect is refused and the fetch ends as kUnavailable.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // nothing listens there now
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  HttpResponse response;
  EXPECT_EQ(httpFetch(request, options(), response).code(), StatusCode::kUnavailable);
  EXPECT_EQ(response.status, -1);
}

}  // namespace
}  // namespace veltrisko::bridge
