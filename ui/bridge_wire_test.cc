/*
 * Unit tests for the bridge wire codec. They decode a full call using every argument tag, check
 * bodies that must be refused, check the reply encoders, and run arguments through encodeArgs and
 * back through decodeArgs. RecordingFunction stands in for page functions so that the test can see
 * which id the factory received.
 */
#include "ui/bridge_wire.h"

#include <gtest/gtest.h>

#include <cmath>

namespace veltrisko::ui {
namespace {

using bridge::BridgeResult;
using bridge::CallArgs;
using bridge::Variant;

// call always succeeds; only the id recorded at construction matters to the test.
class RecordingFunction : public bridge::ScriptFunction {
 public:
  explicit RecordingFunction(int64_t id) : id(id) {}
  bool call(const std::vector<Variant>&) override { return true; }
  int64_t id;
};

TEST(BridgeWireTest, DecodesEveryArgumentType) {
  const std::string body =
      R"({"f":1,"a":[{"t":"s","v":"a \"q\" \u00e9\ud83d\ude00"},{"t":"i","v":-2147483648},)"
      R"({"t":"d","v":800.5},{"t":"d","v":"NaN"},{"t":"d","v":"-Infinity"},{"t":"b","v":false},)"
      R"({"t":"n"},{"t":"u"},{"t":"f","v":7},{"t":"o","v":99}]})";
  // The object lookup always answers null, so the trailing "o" argument must come back undefined.
  Result<WireCall> call = decodeCall(
      body, [](int64_t id) { return std::make_shared<RecordingFunction>(id); },
      [](int64_t) { return nullptr; });
  ASSERT_TRUE(call.isOk()) << call.status().toString();
  EXPECT_EQ(1, call->flags);
  const CallArgs& a = call->args;
  ASSERT_EQ(10u, a.size());
  EXPECT_EQ(u"a \"q\" \u00e9\U0001F600", a[0].string());
  // The int32 minimum sits exactly on the edge of the range, so it stays an int32 and does not
  // become a double.
  EXPECT_EQ(INT32_MIN, a[1].int32());
  EXPECT_EQ(800.5, a[2].number());
  EXPECT_TRUE(std::isnan(a[3].number()));
  EXPECT_EQ(-INFINITY, a[4].number());
  EXPECT_FALSE(a[5].boolean());
  EXPECT_TRUE(a[6].isNull());
  EXPECT_TRUE(a[7].isUndefined());
  ASSERT_TRUE(a[8].isFunction());
  EXPECT_EQ(7, static_cast<RecordingFunction&>(*a[8].function()).id);
  EXPECT_TRUE(a[9].isUndefined()) << "an unknown object id is no object";
}

TEST(BridgeWireTest, RefusesMalformedBodies) {
  // Covers empty text, truncated text, an a that is not an array, a non-object element, an unknown
  // tag, and a string tag with a number value. Each must fail even without a factory or lookup.
  for (const char* body : {"", "[", "{\"a\":5}", "{\"a\":[5]}", "{\"a\":[{\"t\":\"q\"}]}",
                           "{\"a\":[{\"t\":\"s\",\"v\":5}]}"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decodeCall(body, nullptr, nullptr).isOk());
  }
}

TEST(BridgeWireTest, ResultsAndFailures) {
  BridgeResult empty;
  EXPECT_EQ(R"({"k":"e"})", encodeResult(empty, 0));
  BridgeResult text;
  bridge::setStringResult(text, u"line\n\"x\"\\ \u00e9");
  EXPECT_EQ("{\"k\":\"t\",\"v\":\"line\\n\\\"x\\\"\\\\ \xc3\xa9\"}", encodeResult(text, 0));
  EXPECT_EQ(R"({"k":"x","hr":2147614723,"m":"call failed"})",
            encodeFailure(0x80020003, "call failed"));
}

TEST(BridgeWireTest, ArgumentsRoundTrip) {
  CallArgs args = {Variant(u"t\u00e9xt"),
                   Variant(int32_t{42}),
                   Variant(0.25),
                   Variant(true),
                   Variant(Variant::Value(bridge::Null{})),
                   Variant(std::nan(""))};
  // No object_id callback is passed; none of these arguments is an object, so it is never
  // consulted.
  std::string json = encodeArgs(args, nullptr);
  Result<CallArgs> back = decodeArgs(json, nullptr, nullptr);
  ASSERT_TRUE(back.isOk()) << json;
  ASSERT_EQ(args.size(), back->size());
  EXPECT_EQ(u"t\u00e9xt", (*back)[0].string());
  EXPECT_EQ(42, (*back)[1].int32());
  EXPECT_EQ(0.25, (*back)[2].number());
  EXPECT_TRUE((*back)[3].boolean());
  EXPECT_TRUE((*back)[4].isNull());
  // NaN never compares equal, so the round trip is checked with isnan; the value travels as the
  // string "NaN".
  EXPECT_TRUE(std::isnan((*back)[5].number()));
}

}  // namespace
}  // namespace veltrisko::ui
