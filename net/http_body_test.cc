/*
 * Tests the chunked decoder and BodyReader. Decoding one input whole and byte by byte must agree,
 * and malformed framing must set bad(). For each framing, peek must leave the buffer unchanged,
 * and take must then remove only the body and leave the bytes after it.
 */
#include "net/http_body.h"

#include <gtest/gtest.h>

namespace veltrisko::net {
namespace {

TEST(HttpBodyTest, ChunkedBodyFedByteByByteEqualsWhole) {
  // The third chunk, size E (14), holds " in\r\n\r\nchunks.", so CR LF inside data is kept. The
  // ;ext=1 extension is skipped, and Trailer: x is not part of the data.
  const std::string body =
      "4\r\nWiki\r\n5;ext=1\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  ChunkedDecoder whole;
  std::string decoded_whole;
  size_t used = whole.feed(body, &decoded_whole);
  EXPECT_TRUE(whole.done());
  EXPECT_EQ(body.substr(used), "NEXT");
  EXPECT_EQ(decoded_whole, "Wikipedia in\r\n\r\nchunks.");

  ChunkedDecoder bytewise;
  std::string decoded;
  size_t total = 0;
  // Feeding stops once done, so "NEXT" is never offered and total counts the same bytes as the
  // whole feed.
  for (size_t i = 0; i < body.size() && !bytewise.done(); ++i)
    total += bytewise.feed(std::string_view(body).substr(i, 1), &decoded);
  EXPECT_TRUE(bytewise.done());
  EXPECT_EQ(total, used);
  EXPECT_EQ(decoded, decoded_whole);
}

TEST(HttpBodyTest, ChunkedRejectsBadFraming) {
  const char* kBad[] = {
      "x\r\n",                 // not hex
      "\r\n",                  // no digits
      "4\nWiki\r\n",           // bare LF after size
      "4\r\nWikiX\r\n",        // data longer than the size
      "1000000000000000\r\n",  // absurd size
      "-1\r\n",
      "0\r\nT: 1\nX",  // bare LF in trailer
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    ChunkedDecoder d;
    d.feed(text, nullptr);
    EXPECT_TRUE(d.bad());
  }
}

TEST(HttpBodyTest, BodyReaderTakesOneBodyAndLeavesThePipelinedRest) {
  struct Case {
    BodyFraming framing;
    uint64_t length;
    const char* input;
    const char* raw;      // taken as received
    const char* decoded;  // body data
    const char* rest;     // left in the buffer
    bool done;
  };
  // With a length of 8 and only five bytes, the body is not done. kUntilClose takes everything and
  // is never done.
  const Case cases[] = {
      {BodyFraming::kNone, 0, "GET / HTTP/1.1", "", "", "GET / HTTP/1.1", true},
      {BodyFraming::kLength, 5,
       "hello"
       "GET /",
       "hello", "hello", "GET /", true},
      {BodyFraming::kLength, 8, "hello", "hello", "hello", "", false},
      {BodyFraming::kChunked, 0, "3\r\nabc\r\n0\r\n\r\nNEXT", "3\r\nabc\r\n0\r\n\r\n", "abc",
       "NEXT", true},
      {BodyFraming::kUntilClose, 0, "all of it", "all of it", "all of it", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    BodyReader reader;
    reader.start(c.framing, c.length);
    std::string in = c.input, decoded;
    EXPECT_EQ(reader.peek(in), c.decoded);
    EXPECT_EQ(in, c.input);
    EXPECT_EQ(reader.take(in, &decoded), c.raw);
    EXPECT_EQ(decoded, c.decoded);
    EXPECT_EQ(in, c.rest);
    EXPECT_EQ(reader.done(), c.done);
    EXPECT_FALSE(reader.bad());
  }
  BodyReader bad;
  bad.start(BodyFraming::kChunked, 0);
  // 'z' is no hex digit, so the first byte fails the size line.
  std::string in = "zz\r\n";
  bad.take(in, nullptr);
  EXPECT_TRUE(bad.bad());
}

}  // namespace
}  // namespace veltrisko::net
