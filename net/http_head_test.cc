/*
 * Table-driven tests of the HTTP/1 head parser. Request and response heads are run through
 * parseRequestHead and parseResponseHead with default limits, and the test checks the status,
 * framing, length and close flag. One test checks the request-line views and connection flags on a
 * single head. A last table checks startsRequest on a connection's first bytes. Each row stands
 * alone, so a new input shape is added as a row, not as a new test.
 */
#include "net/http_head.h"

#include <gtest/gtest.h>

namespace veltrisko::net {
namespace {

// One request head and the result expected from it. Framing is compared only when the status is
// kComplete, and length only when the framing is kLength.
struct RequestCase {
  std::string text;
  HeadStatus status;
  BodyFraming framing = BodyFraming::kNone;
  uint64_t length = 0;
};

// 70000 bytes are more than the default 64 * 1024 = 65536 request-line limit. A target built from
// this string must therefore give kLineTooLong, whether or not its line has ended.
const std::string kLong(70000, 'a');

// The second row shows that a leading empty line and bare LF line ends are both accepted. Equal
// Content-Length values, whether in repeated fields or in one comma list, count as one length.
// Differing values or signs are refused.
const RequestCase kRequestCases[] = {
    {"GET http://a.com/x HTTP/1.1\r\nHost: a.com\r\n\r\n", HeadStatus::kComplete},
    {"\r\nGET / HTTP/1.1\nHost: a\n\n", HeadStatus::kComplete},
    {"GET / HTTP/1.1\r\nHost: a\r\n", HeadStatus::kIncomplete},
    {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", HeadStatus::kComplete, BodyFraming::kLength,
     5},
    {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", HeadStatus::kComplete,
     BodyFraming::kLength, 5},
    {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", HeadStatus::kComplete, BodyFraming::kLength,
     5},
    {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::kComplete,
     BodyFraming::kChunked},
    // Smuggling shapes.
    {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     HeadStatus::kBad},
    {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", HeadStatus::kBad},
    {"POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", HeadStatus::kBad},
    {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadStatus::kBad},
    {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", HeadStatus::kBad},
    {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", HeadStatus::kBad},
    {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", HeadStatus::kBad},
    {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", HeadStatus::kBad},
    {"POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n", HeadStatus::kBad},
    {"POST / HTTP/1.1\r\nX: 1\r\n Transfer-Encoding: chunked\r\n\r\n", HeadStatus::kBad},
    {"POST / HTTP/1.1\r\nX: a\rb\r\n\r\n", HeadStatus::kBad},
    {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::kBad},
    // Malformed request lines.
    {"GET /  HTTP/1.1\r\n\r\n", HeadStatus::kBad},
    {"GET / HTTP/2.0\r\n\r\n", HeadStatus::kBad},
    {"GET\r\n\r\n", HeadStatus::kBad},
    {"G(T / HTTP/1.1\r\n\r\n", HeadStatus::kBad},
    {"GET /\x01 HTTP/1.1\r\n\r\n", HeadStatus::kBad},
    // Limits: request lines run up to the head limit.
    {"GET /" + std::string(10600, 'a') + " HTTP/1.1\r\n\r\n", HeadStatus::kComplete},
    {"GET /" + std::string(60000, 'a') + " HTTP/1.1\r\n\r\n", HeadStatus::kComplete},
    {"GET /" + kLong + " HTTP/1.1\r\n\r\n", HeadStatus::kLineTooLong},
    {"GET /" + kLong, HeadStatus::kLineTooLong},
    {"GET / HTTP/1.1\r\n" + std::string(70000, 'x'), HeadStatus::kHeadTooLarge},
};

// Every complete row ends exactly at its empty line. So consumed must equal the whole text,
// including any skipped leading CR LF.
TEST(HttpHeadTest, RequestHeads) {
  HttpLimits limits;
  for (const RequestCase& c : kRequestCases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    RequestHead head;
    HeadParse r = parseRequestHead(c.text, limits, &head);
    ASSERT_EQ(r.status, c.status);
    // Heads that did not complete carry no meaningful consumed count or framing, so only the
    // status is checked for them.
    if (r.status != HeadStatus::kComplete) continue;
    EXPECT_EQ(r.consumed, c.text.size());
    EXPECT_EQ(head.framing, c.framing);
    if (c.framing == BodyFraming::kLength) {
      EXPECT_EQ(head.content_length, c.length);
    }
  }
}

// The leading CR LF is skipped and kept out of request_line. The target keeps its scheme, port and
// query exactly as sent.
TEST(HttpHeadTest, RequestLinePartsAndFlags) {
  RequestHead head;
  std::string text =
      "\r\nPOST http://a.com:81/p?q HTTP/1.0\r\nConnection: keep-alive, Upgrade\r\n"
      "Upgrade: websocket\r\nExpect: 100-continue\r\n\r\nBODY";
  HeadParse r = parseRequestHead(text, HttpLimits{}, &head);
  ASSERT_EQ(r.status, HeadStatus::kComplete);
  // consumed covers the skipped empty line and the whole head, so the bytes left over are exactly
  // the body.
  EXPECT_EQ(text.substr(r.consumed), "BODY");
  EXPECT_EQ(head.request_line, "POST http://a.com:81/p?q HTTP/1.0\r\n");
  EXPECT_EQ(head.method(), "POST");
  EXPECT_EQ(head.target(), "http://a.com:81/p?q");
  EXPECT_EQ(head.version_minor, 0);
  EXPECT_FALSE(head.connection_close);  // 1.0 with keep-alive
  EXPECT_TRUE(head.upgrade);
  EXPECT_FALSE(head.expect_continue);  // only HTTP/1.1 may ask
  EXPECT_EQ(head.header_block.substr(0, 11), "Connection:");
}

// method is the request this response answers, which decides whether a body can follow. close is
// the expected connection_close.
struct ResponseCase {
  std::string text;
  std::string method;
  HeadStatus status;
  BodyFraming framing;
  bool close;
};

// HEAD requests and 304 responses get no body even when a Content-Length is given. With no length,
// or with a coding other than chunked, the body runs until close and the connection is closed.
// HTTP/1.0 closes even with a length. A response whose header bytes pass the limit is expected to
// be kBad.
const ResponseCase kResponseCases[] = {
    {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "GET", HeadStatus::kComplete,
     BodyFraming::kLength, false},
    {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "HEAD", HeadStatus::kComplete,
     BodyFraming::kNone, false},
    {"HTTP/1.1 204 No Content\r\n\r\n", "GET", HeadStatus::kComplete, BodyFraming::kNone, false},
    {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", "GET", HeadStatus::kComplete,
     BodyFraming::kNone, false},
    {"HTTP/1.1 100 Continue\r\n\r\n", "POST", HeadStatus::kComplete, BodyFraming::kNone, false},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", HeadStatus::kComplete,
     BodyFraming::kChunked, false},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "GET", HeadStatus::kComplete,
     BodyFraming::kUntilClose, true},
    {"HTTP/1.1 200 OK\r\n\r\n", "GET", HeadStatus::kComplete, BodyFraming::kUntilClose, true},
    {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", "GET", HeadStatus::kComplete,
     BodyFraming::kLength, true},
    {"HTTP/1.1 200\r\nContent-Length: 1\r\nConnection: close\r\n\r\n", "GET", HeadStatus::kComplete,
     BodyFraming::kLength, true},
    {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "GET",
     HeadStatus::kBad, BodyFraming::kNone, false},
    {"HTTP/1.1 2x0 OK\r\n\r\n", "GET", HeadStatus::kBad, BodyFraming::kNone, false},
    {"ICY 200 OK\r\n\r\n", "GET", HeadStatus::kBad, BodyFraming::kNone, false},
    {"HTTP/1.1 200 OK\r\n" + std::string(70000, 'x'), "GET", HeadStatus::kBad, BodyFraming::kNone,
     false},
};

// Unlike the request test, consumed is not checked here. Only framing and the close flag are
// compared.
TEST(HttpHeadTest, ResponseHeads) {
  for (const ResponseCase& c : kResponseCases) {
    SCOPED_TRACE(c.method + " " + c.text.substr(0, 80));
    ResponseHead head;
    HeadParse r = parseResponseHead(c.text, HttpLimits{}, c.method, &head);
    ASSERT_EQ(r.status, c.status);
    if (r.status != HeadStatus::kComplete) continue;
    EXPECT_EQ(head.framing, c.framing);
    EXPECT_EQ(head.connection_close, c.close);
  }
}

}  // namespace
}  // namespace veltrisko::net

namespace veltrisko::net {
namespace {

// What a connection's first bytes say: a request, or another protocol (whose
// first word is no method) that must be relayed as it is.
TEST(HttpHeadTest, FirstBytesThatStartARequest) {
  struct Case {
    std::string_view bytes;
    RequestStart start;
  };
  // kUnknown is expected only while the bytes could still grow into a request: no bytes, part of a
  // method, or one empty line. Three empty lines are refused. Only the exact HTTP/2 preface is
  // refused, as the PRIX row shows. Twenty-six capitals with no space pass the method limit.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n", RequestStart::kYes},
      {"GET ", RequestStart::kYes},
      {"\r\nPOST /x", RequestStart::kYes},
      {"OPTIONS * HTTP/1.1", RequestStart::kYes},
      {"", RequestStart::kUnknown},
      {"GE", RequestStart::kUnknown},
      {"\r\n", RequestStart::kUnknown},
      {"SSH-2.0-OpenSSH_9.2\r\n", RequestStart::kNo},
      {"get / HTTP/1.1", RequestStart::kNo},
      {" GET /", RequestStart::kNo},
      {"GET\t/", RequestStart::kNo},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", RequestStart::kNo},
      {"PRIX / HTTP/1.1", RequestStart::kYes},
      {"\x16\x03\x01", RequestStart::kNo},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", RequestStart::kNo},
      {"\r\n\r\n\r\n", RequestStart::kNo},
  };
  for (const Case& c : cases) {
    // The bytes are printed in quotes, so leading spaces and empty input show up in a failure
    // message.
    SCOPED_TRACE(testing::Message() << '"' << c.bytes << '"');
    EXPECT_EQ(c.start, startsRequest(c.bytes));
  }
}

}  // namespace
}  // namespace veltrisko::net
