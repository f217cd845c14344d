#include "net/header_block.h"

#include <gtest/gtest.h>

namespace veltrisko::net {
namespace {

struct ParseCase {
  const char* text;
  std::vector<std::pair<std::string, std::string>> fields;
};

const ParseCase kParseCases[] = {
    {"Host: a.com\r\nReferer: http://b/\r\n\r\n", {{"Host", "a.com"}, {"Referer", "http://b/"}}},
    // LF alone ends a line; a CR before it is dropped, one elsewhere is kept.
    {"A: 1\nB: 2\r\n", {{"A", "1"}, {"B", "2"}}},
    {"A: x\ry\r\n", {{"A", "x\ry"}}},
    // Leading spaces and tabs of the value go, trailing ones stay.
    {"A:\t  v  \r\n", {{"A", "v  "}}},
    {"A:\r\n", {{"A", ""}}},
    // The name is everything before the first colon, spaces included.
    {"Na me : v:w\r\n", {{"Na me ", "v:w"}}},
    // Folded lines join the previous value with CR LF, whole.
    {"A: 1\r\n  two\r\n\tthree\r\nB: 2\r\n", {{"A", "1\r\n  two\r\n\tthree"}, {"B", "2"}}},
    // Parsing stops at the first empty line, with or without CR.
    {"A: 1\r\n\r\nB: 2\r\n", {{"A", "1"}}},
    {"A: 1\n\nB: 2\n", {{"A", "1"}}},
    // Lines without a colon and a fold before any field are not fields.
    {" lost\r\nnocolon\r\nC: 3", {{"C", "3"}}},
    {"", {}},
};

TEST(HeaderBlockTest, ParsesLinesAsWritten) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    HeaderBlock h;
    EXPECT_TRUE(h.parseString(c.text));
    ASSERT_EQ(h.size(), c.fields.size());
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(h.fields()[i].name, c.fields[i].first);
      EXPECT_EQ(h.fields()[i].value, c.fields[i].second);
    }
  }
}

TEST(HeaderBlockTest, LookupIgnoresCaseAndFirstWins) {
  HeaderBlock h;
  h.parseString("HOST: first\r\nhost: second\r\nReferer: r\r\n\r\n");
  for (const char* name : {"host", "Host", "HOST"}) {
    SCOPED_TRACE(name);
    const HeaderBlock::Field* f = h.findFirstField(name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->value, "first");
  }
  EXPECT_EQ(h.findFirstField("hos"), nullptr);
  EXPECT_EQ(h.findAllValues("host").size(), 2u);
  EXPECT_EQ(h.removeFields("HoSt"), 2u);
  EXPECT_EQ(h.toString(), "Referer: r\r\n\r\n");
}

TEST(HeaderBlockTest, WritesNameColonSpaceValueAndEndsWithEmptyLine) {
  HeaderBlock h;
  h.addField("Connection", "close");
  EXPECT_EQ(h.toString(), "Connection: close\r\n\r\n");
  EXPECT_EQ(HeaderBlock().toString(), "\r\n");

  // A folded field survives a round trip.
  HeaderBlock folded;
  folded.parseString("A: 1\r\n two\r\n\r\n");
  EXPECT_EQ(folded.toString(), "A: 1\r\n two\r\n\r\n");
}

}  // namespace
}  // namespace veltrisko::net
