/*
 * Tests the exact name-to-number lookup of bridge methods and the Dispatcher that runs MethodTable
 * entries by number. The fixture fills table_ in SetUp with lambdas keyed by LookupBridgeMethod
 * numbers; dispatcher_ is built with the table's address, so Invoke and GetIDsOfNames reach those
 * lambdas. The lambdas write calls_, last_args_, width_ and height_, which the assertions read
 * back. The tests pin down which calls Invoke refuses before any entry runs, and what a result
 * holds on argument errors, on a missing result place and when an entry throws.
 */
#include "bridge/dispatch.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrisko::bridge {
namespace {

// A table whose methods record how they were called.
class DispatchTest : public testing::Test {
 protected:
  void SetUp() override {
    // my_readFile takes exactly one string; the argument-error test expects two strings, a number,
    // null, undefined or no argument to give kBadParams instead of the file text.
    table_[LookupBridgeMethod(u"my_readFile")] = [this](const CallArgs& args, BridgeResult& r) {
      ++calls_;
      last_args_ = args;
      std::vector<std::u16string> s;
      // Returning the void setStringResult call ends the lambda after storing kBadParams, so s[0]
      // is read only after one string was extracted.
      if (!getStringArgs(args, 1, s)) return setStringResult(r, kBadParams);
      setStringResult(r, u"content of " + s[0]);
    };
    table_[LookupBridgeMethod(u"my_getCMDLine")] = [this](const CallArgs& args, BridgeResult& r) {
      ++calls_;
      last_args_ = args;
      // Records its arguments so the property-read test can check that a property get passes none.
      setStringResult(r, u"is_autoruned");
    };
    // Stores nothing in the result, so a test can show that stale text from an earlier call does
    // not survive Invoke.
    table_[LookupBridgeMethod(u"my_hideWindow")] = [this](const CallArgs&, BridgeResult&) {
      ++calls_;
    };
    table_[LookupBridgeMethod(u"my_resize")] = [this](const CallArgs& args, BridgeResult& r) {
      ++calls_;
      std::vector<int32_t> v;
      // Per the resize cases, only the final two arguments count: (u"x", 3, 4) gives v = {3, 4}. A
      // double, text or boolean among them, or a single argument, answers kBadParams and leaves
      // width_ and height_ untouched.
      if (!getLastInt32Args(args, 2, v)) return setStringResult(r, kBadParams);
      width_ = v[0];
      height_ = v[1];
      setBoolResult(r, true);
    };
    table_[LookupBridgeMethod(u"my_dbExec")] = [this](const CallArgs&, BridgeResult& r) {
      ++calls_;
      // Stored before the throw, so the exception test can check that Invoke keeps a result
      // written before the method failed.
      setStringResult(r, u"partial");
      throw std::runtime_error("out of memory");
    };
    // A family must not be able to bring my_sendTruePath to life.
    table_[63] = [this](const CallArgs&, BridgeResult& r) {
      // Counting here lets InvokeRefusals prove that number 63 is refused even though the table
      // holds an entry for it.
      ++calls_;
      setStringResult(r, u"should not run");
    };
  }

  // Resolves the name first, so an unknown name arrives as number 0. It passes the default
  // InterfaceId, which InvokeRefusals treats as the null interface that Invoke accepts.
  HResult invoke(std::u16string_view name, const CallArgs& args, BridgeResult* r,
                 uint16_t flags = kDispatchMethod) {
    return dispatcher_.Invoke(LookupBridgeMethod(name), {}, flags, args, r);
  }

  MethodTable table_;
  // Members are built in declaration order, so table_ exists before its address is taken here.
  Dispatcher dispatcher_{&table_};
  int calls_ = 0;
  CallArgs last_args_;
  int32_t width_ = 0, height_ = 0;
};

// The lookup is exact: a changed case, a trailing space, a prefix or an empty name all give 0, the
// number no method uses.
TEST(LookupTest, NamesAndNumbers) {
  struct Case {
    std::u16string_view name;
    int dispid;
  };
  const Case cases[] = {
      {u"my_writeFile", 1},
      {u"my_WriteFile", 0},
      {u"my_writeFile ", 0},
      {u"my_write", 0},
      {u"my_readFile", 2},
      {u"my_sendTruePath", 63},
      {u"my_changeWindowZ", 0},
      {u"my_updateOptions", 91},
      {u"getErrorCode", 86},
      {u"MY_ISVISIBLE", 0},
      {u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(c.dispid, LookupBridgeMethod(c.name));
  }
}

TEST(LookupTest, TableIsConsistent) {
  // Seeding both sets with my_writeFile's name and number 1 makes any listed entry that reuses
  // either fail its insert check.
  std::set<int> seen{1};
  std::set<std::u16string_view> names{u"my_writeFile"};
  for (const MethodName& m : bridgeMethodNames()) {
    SCOPED_TRACE(std::string(m.name.begin(), m.name.end()));
    EXPECT_GE(m.dispid, 1);
    EXPECT_LE(m.dispid, kMaxDispId);
    EXPECT_TRUE(seen.insert(m.dispid).second) << "DISPID used twice";
    EXPECT_TRUE(names.insert(m.name).second) << "name used twice";
    // Each entry must round-trip: name to number through LookupBridgeMethod, and number back to
    // the same name through bridgeMethodName.
    EXPECT_EQ(m.dispid, LookupBridgeMethod(m.name));
    EXPECT_EQ(m.name, bridgeMethodName(m.dispid));
  }
  // 70 names in all, my_writeFile included.
  EXPECT_EQ(70u, seen.size());
}

TEST_F(DispatchTest, GetIDsOfNamesChecksInterfaceAndLooksAtFirstNameOnly) {
  int ids[2] = {-1, -1};
  std::vector<std::u16string> names = {u"my_resize", u"my_exit"};
  // Only the first name is resolved: ids[0] becomes 30 for my_resize, and ids[1] keeps its -1.
  EXPECT_EQ(kSOk, dispatcher_.GetIDsOfNames({}, names, ids));
  EXPECT_EQ(30, ids[0]);
  EXPECT_EQ(-1, ids[1]);

  InterfaceId other;
  // One nonzero byte is enough to make the interface id differ from the default one.
  other.bytes[3] = 1;
  EXPECT_EQ(kDispEUnknownInterface, dispatcher_.GetIDsOfNames(other, names, ids));

  std::vector<std::u16string> unknown = {u"my_WriteFile"};
  EXPECT_EQ(kDispEUnknownName, dispatcher_.GetIDsOfNames({}, unknown, ids));
}

// Each case must be refused before any table entry runs, which the final check calls_ == 0
// confirms. The cases cover flag bit 0x10, a non-null interface id, the numbers 0, -1 and 92, the
// number 63 (which has a table entry), a number with no name, and 91 (a named method with no
// entry).
TEST_F(DispatchTest, InvokeRefusals) {
  struct Case {
    const char* what;
    int dispid;
    bool null_iid;
    uint16_t flags;
    HResult expected;
  };
  const Case cases[] = {
      {"flags 0x10", 2, true, 0x10, kEInvalidArg},
      {"flags 0x11", 2, true, 0x11, kEInvalidArg},
      {"interface id not null", 2, false, kDispatchMethod, kDispEUnknownInterface},
      {"DISPID 0", 0, true, kDispatchMethod, kDispEMemberNotFound},
      {"DISPID 92", 92, true, kDispatchMethod, kDispEMemberNotFound},
      {"DISPID -1", -1, true, kDispatchMethod, kDispEMemberNotFound},
      {"my_sendTruePath", 63, true, kDispatchMethod, kDispEMemberNotFound},
      {"number without a name", 5, true, kDispatchMethod, kDispEMemberNotFound},
      {"name nobody registered", 91, true, kDispatchMethod, kDispEMemberNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InterfaceId iid;
    if (!c.null_iid) iid.bytes[0] = 0x42;
    BridgeResult r;
    // The result place holds text, so each refusal happens with a result that is not empty.
    setStringResult(r, u"stale");
    EXPECT_EQ(c.expected, dispatcher_.Invoke(c.dispid, iid, c.flags, {u"x"}, &r));
  }
  EXPECT_EQ(0, calls_);
}

TEST_F(DispatchTest, EveryFlagCombinationRunsTheMethod) {
  // None of these flag values has bit 0x10, and each one is expected to run the method normally,
  // unlike 0x10 and 0x11 in InvokeRefusals.
  for (uint16_t flags : {0, 1, 2, 4, 8, 3, 0xF}) {
    SCOPED_TRACE(flags);
    BridgeResult r;
    EXPECT_EQ(kSOk, invoke(u"my_readFile", {u"a.txt"}, &r, flags));
    EXPECT_EQ(BridgeResult::Kind::kText, r.kind);
    EXPECT_EQ(u"content of a.txt", r.text);
  }
}

TEST_F(DispatchTest, PropertyReadRunsTheMethodWithNoArguments) {
  BridgeResult r;
  // A property read runs the method like a call, with an empty argument list.
  EXPECT_EQ(kSOk, invoke(u"my_getCMDLine", {}, &r, kDispatchPropertyGet));
  EXPECT_EQ(1, calls_);
  EXPECT_TRUE(last_args_.empty());
  EXPECT_EQ(u"is_autoruned", r.text);
}

// Argument errors belong to the method: Invoke still returns kSOk, and the page only sees the text
// "bad params".
TEST_F(DispatchTest, ArgumentErrorsAreHandledCallsAnsweringBadParams) {
  struct Case {
    const char* what;
    CallArgs args;
  };
  const Case cases[] = {
      {"one string too many", {u"a", u"b"}},
      {"a number", {int32_t{5}}},
      {"null", {Variant(Variant::Value(Null{}))}},
      {"undefined", {Variant(Variant::Value(Undefined{}))}},
      {"no argument", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BridgeResult r;
    EXPECT_EQ(kSOk, invoke(u"my_readFile", c.args, &r));
    EXPECT_EQ(u"bad params", r.text);
  }
}

TEST_F(DispatchTest, ResizeTakesTheLastTwoWholeNumbers) {
  struct Case {
    const char* what;
    CallArgs args;
    std::u16string_view result;
    int32_t width, height;
  };
  const Case cases[] = {
      {"800, 600", {int32_t{800}, int32_t{600}}, u"true", 800, 600},
      {"three numbers", {int32_t{1}, int32_t{806}, int32_t{517}}, u"true", 806, 517},
      {"-1 keeps", {int32_t{-1}, int32_t{500}}, u"true", -1, 500},
      {"800.5, 600", {800.5, int32_t{600}}, u"bad params", 0, 0},
      {"text", {u"800", int32_t{600}}, u"bad params", 0, 0},
      {"boolean", {true, int32_t{600}}, u"bad params", 0, 0},
      {"single argument", {int32_t{806}}, u"bad params", 0, 0},
      // Only the last two are looked at: a text before them is fine.
      {"text first", {u"x", int32_t{3}, int32_t{4}}, u"true", 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so the refused cases can be checked as leaving both values at 0.
    width_ = height_ = 0;
    BridgeResult r;
    EXPECT_EQ(kSOk, invoke(u"my_resize", c.args, &r));
    EXPECT_EQ(c.result, r.text);
    EXPECT_EQ(c.width, width_);
    EXPECT_EQ(c.height, height_);
  }
}

TEST_F(DispatchTest, MethodWithoutResultLeavesItEmpty) {
  BridgeResult r;
  setStringResult(r, u"left over from an earlier call");
  EXPECT_EQ(kSOk, invoke(u"my_hideWindow", {}, &r));
  // The result is expected to come back empty, so Invoke must clear it before or after running a
  // method that stores nothing.
  EXPECT_EQ(BridgeResult::Kind::kEmpty, r.kind);
}

TEST_F(DispatchTest, CallWithoutResultPlaceStillRunsTheMethod) {
  // With no result place, the method still runs and sees its arguments.
  EXPECT_EQ(kSOk, invoke(u"my_readFile", {u"a"}, nullptr));
  EXPECT_EQ(1, calls_);
  ASSERT_EQ(1u, last_args_.size());
  EXPECT_EQ(u"a", last_args_[0].string());
}

TEST_F(DispatchTest, ExceptionInsideAMethodIsNotHandledAndKeepsWhatWasStored) {
  BridgeResult r;
  // The thrown exception becomes kDispEMemberNotFound. The method still ran once, and "partial"
  // stays in the result.
  EXPECT_EQ(kDispEMemberNotFound, invoke(u"my_dbExec", {u"select 1"}, &r));
  EXPECT_EQ(1, calls_);
  EXPECT_EQ(BridgeResult::Kind::kText, r.kind);
  EXPECT_EQ(u"partial", r.text);
  // Nothing escapes when no result place was given either.
  EXPECT_EQ(kDispEMemberNotFound, invoke(u"my_dbExec", {}, nullptr));
}

}  // namespace
}  // namespace veltrisko::bridge
