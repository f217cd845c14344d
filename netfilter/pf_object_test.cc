/*
 * Drives one HTTP response object through out-of-range stream indexes, writing and replacing its
 * status line, reading it back in pieces, overwriting in the middle, and the stream limit of
 * PFObject_create.
 */
#include "netfilter/pf_object.h"

#include <gtest/gtest.h>

namespace veltrisko {
namespace {

TEST(PFObjectTest, StreamsReadWriteSeekTruncate) {
  PFObjectPtr obj(PFObject_create(kPFObjectHttpResponse, 3));
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->type(), 201);
  EXPECT_EQ(obj->getStream(3), nullptr);
  EXPECT_EQ(obj->getStream(-1), nullptr);
  PFStream* s = obj->getStream(kPFStreamStatus);
  ASSERT_NE(s, nullptr);
  s->write("HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(s->size(), 17u);
  // Truncate before writing replaces the content.
  s->seek(0);
  s->truncate();
  s->write("HTTP/1.1 204 No Content\r\n");
  EXPECT_EQ(s->size(), 25u);
  char buf[64] = {};
  s->seek(0);
  // The 25 bytes come back as 8, then the remaining 17, then 0 once the position sits at the end.
  EXPECT_EQ(s->read(buf, 8), 8u);
  EXPECT_EQ(std::string(buf, 8), "HTTP/1.1");
  EXPECT_EQ(s->read(buf, sizeof buf), 17u);
  EXPECT_EQ(s->read(buf, sizeof buf), 0u);
  // Overwriting in the middle keeps the tail.
  s->seek(9);
  s->write("404");
  EXPECT_EQ(s->view(), "HTTP/1.1 404 No Content\r\n");
  // 17 streams is over the limit of 16, so no object is made.
  EXPECT_EQ(PFObject_create(200, 17), nullptr);
}

}  // namespace
}  // namespace veltrisko
