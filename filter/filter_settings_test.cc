/*
 * Checks the settings reads against a fake registry store. The cases cover which texts count as
 * on, that each flag is read independently, and that a missing key leaves everything off. They
 * also check that missing protection values are written as "true" while present ones stay, and how
 * the URL-base key is parsed or falls back to the built-in one. Each case builds its own store, so
 * no state carries over between cases.
 */
#include "filter/filter_settings.h"

#include <gtest/gtest.h>

#include "testing/fake_registry_store.h"

namespace veltrisko {
namespace {

TEST(FilterSettingsTest, OnlyTheExactTextTrueIsOn) {
  struct Case {
    const char* what;
    RegValue value;
    bool on;
  };
  // Only plain "true" as REG_SZ or REG_EXPAND_SZ is on. The embedded-zero case is a six-byte
  // string that begins with "true", which shows that the whole text is compared, not a prefix.
  const Case cases[] = {
      {"true", RegValue::sz("true"), true},
      {"expandable true", RegValue::expandSz("true"), true},
      {"capital", RegValue::sz("True"), false},
      {"trailing space", RegValue::sz("true "), false},
      {"leading space", RegValue::sz(" true"), false},
      {"false", RegValue::sz("false"), false},
      {"empty", RegValue::sz(""), false},
      {"embedded zero", RegValue::sz(std::string("true\0x", 6)), false},
      {"number", RegValue::dw(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRegistryStore store;
    // The same value under all three names checks that every flag follows the same rule.
    store.set(RegHive::kCurrentUser, kSettingsKeyPath, "antibanner", c.value);
    store.set(RegHive::kCurrentUser, kSettingsKeyPath, "showGoodAd", c.value);
    store.set(RegHive::kCurrentUser, kSettingsKeyPath, "https_filter", c.value);
    FilterSettings s = readFilterSettings(store);
    EXPECT_EQ(c.on, s.antibanner);
    EXPECT_EQ(c.on, s.show_good_ad);
    EXPECT_EQ(c.on, s.https_filter);
  }
}

TEST(FilterSettingsTest, EachValueIsReadOnItsOwn) {
  FakeRegistryStore store;
  // Only antibanner is "true"; showGoodAd is absent and https_filter is "false", so one read must
  // not leak into another.
  store.set(RegHive::kCurrentUser, kSettingsKeyPath, "antibanner", RegValue::sz("true"));
  store.set(RegHive::kCurrentUser, kSettingsKeyPath, "https_filter", RegValue::sz("false"));
  FilterSettings s = readFilterSettings(store);
  EXPECT_TRUE(s.antibanner);
  EXPECT_FALSE(s.show_good_ad);  // missing value
  EXPECT_FALSE(s.https_filter);
}

TEST(FilterSettingsTest, MissingKeyTurnsEverythingOff) {
  FakeRegistryStore store;
  // The value sits under a different key, so opening the settings key fails and all defaults come
  // back.
  store.set(RegHive::kCurrentUser, "SOFTWARE\\Other", "antibanner", RegValue::sz("true"));
  FilterSettings s = readFilterSettings(store);
  EXPECT_FALSE(s.antibanner);
  EXPECT_FALSE(s.show_good_ad);
  EXPECT_FALSE(s.https_filter);
}

TEST(FilterSettingsTest, MissingProtectionValuesAreWrittenOnAndTheFilterReadsThemOn) {
  struct Case {
    const char* what;
    const char* antibanner;  // nullptr: missing
    const char* antifish;
    const char* want_antibanner;
    const char* want_antifish;
  };
  // nullptr means the value is not set before the call. "other text kept" shows that "no" and the
  // empty string count as present and are not replaced.
  const Case cases[] = {
      {"first start", nullptr, nullptr, "true", "true"},
      {"switched off stays off", "false", "false", "false", "false"},
      {"one missing", "false", nullptr, "false", "true"},
      {"other text kept", "no", "", "no", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRegistryStore store;
    if (c.antibanner)
      store.set(RegHive::kCurrentUser, kSettingsKeyPath, "antibanner", RegValue::sz(c.antibanner));
    if (c.antifish)
      store.set(RegHive::kCurrentUser, kSettingsKeyPath, "antifish", RegValue::sz(c.antifish));
    ASSERT_TRUE(writeMissingProtectionSettings(store).isOk());
    EXPECT_EQ(c.want_antibanner,
              store.readValue(RegHive::kCurrentUser, kSettingsKeyPath, "antibanner")->text);
    EXPECT_EQ(c.want_antifish,
              store.readValue(RegHive::kCurrentUser, kSettingsKeyPath, "antifish")->text);
    // Ties the stored text to the flag read: only "true" turns antibanner on.
    EXPECT_EQ(std::string(c.want_antibanner) == "true", readFilterSettings(store).antibanner);
  }
}

TEST(FilterSettingsTest, UrlBaseKeyFromSettingsOrBuiltIn) {
  FakeRegistryStore store;
  EXPECT_EQ(kDefaultUrlBaseKey, urlBaseKeySetting(store));
  store.set(RegHive::kCurrentUser, kSettingsKeyPath, "urlbase_key",
            RegValue::sz("000102030405060708090a0B0c0D0e0F"));
  UrlBaseKey expected;
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(expected, urlBaseKeySetting(store));
  // Too short, a non-hexadecimal last digit and two digits too many each leave the default.
  for (const char* bad :
       {"00", "000102030405060708090a0b0c0d0e0g", "000102030405060708090a0b0c0d0e0f00"}) {
    SCOPED_TRACE(bad);
    store.set(RegHive::kCurrentUser, kSettingsKeyPath, "urlbase_key", RegValue::sz(bad));
    EXPECT_EQ(kDefaultUrlBaseKey, urlBaseKeySetting(store));
  }
}

}  // namespace
}  // namespace veltrisko
