/*
 * Tests SuspectCollector through its public calls: which requests record() counts, how urlHostName
 * finds a host, and the report built and reset on the 500th record. The fixture's sink keeps each
 * report so tests can count and compare them.
 */
#include "filter/suspect_collector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrisko {
namespace {

struct CollectorFixture : testing::Test {
  std::vector<std::string> reports;
  SuspectCollector collector{[this](std::string r) { reports.push_back(std::move(r)); }};

  // Records filler requests that count but never qualify for a report.
  void fill(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
      collector.record("http://filler.example/x", "filler.example", "http://site.org/");
  }
};

TEST(SuspectCollectorTest, WhatIsRecorded) {
  struct Case {
    const char* host;
    const char* referer;
    bool recorded;
  };
  // "x.s.o" and "s.o" cover both directions of isSubdomainPair; the last case needs user
  // information and port removed from the referer.
  const Case cases[] = {
      {"a.b.c.d", "http://www.p.q.r/page", true},          // unrelated sites
      {"x.s.o", "http://s.o/", false},                     // subdomain of the page
      {"s.o", "http://x.s.o/", false},                     // the page is a subdomain
      {"www.site.com", "https://site.com/a", false},       // same after "www."
      {"cdn.other.net", "abc", false},                     // referer of 3 bytes
      {"cdn.other.net", "", false},                        // no referer
      {"ads.doubleclick.net", "http://news.org/", false},  // ignored domain
      {"tracker.net", "http://user@news.org:8080/p", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " from " + c.referer);
    SuspectCollector collector;
    collector.record(std::string("http://") + c.host + "/s.js", c.host, c.referer);
    EXPECT_EQ(collector.recordCountForTest(), c.recorded ? 1u : 0u);
  }
}

TEST(SuspectCollectorTest, HostName) {
  EXPECT_EQ(SuspectCollector::urlHostName("http://user:pw@Host.com:81/p?q#f"), "Host.com");
  EXPECT_EQ(SuspectCollector::urlHostName("host.com/path"), "host.com");
  EXPECT_EQ(SuspectCollector::urlHostName("https://[::1]:8080/"), "::1");
  EXPECT_EQ(SuspectCollector::urlHostName("bad scheme://x/"), "");
}

TEST_F(CollectorFixture, ReportListsHostsSeenFromFourSitesWithAllTheirUrls) {
  // cdn.four.net is pulled in by four sites (labels a, b, c, d), once twice;
  // cdn.three.net by three only.
  const char* four_sites[] = {"http://a.com/", "http://www.b.com/", "http://x.c.org/",
                              "http://d.net/", "http://a.com/again"};
  for (const char* site : four_sites)
    collector.record("http://cdn.four.net/\"q\".js", "cdn.four.net", site);
  for (const char* site : {"http://a.com/", "http://b.com/", "http://c.com/"})
    collector.record("http://cdn.three.net/s.js", "cdn.three.net", site);
  // Five plus three records so far, so 491 more leave the count at 499.
  fill(SuspectCollector::kReportEvery - 9);
  EXPECT_TRUE(reports.empty());
  fill(1);  // the 500th
  ASSERT_EQ(reports.size(), 1u);
  // The report holds the URL with each quote escaped as backslash-quote.
  std::string u = "\"http://cdn.four.net/\\\"q\\\".js\"";
  std::string expected = "{\n\r\"urls\":[";
  for (int i = 0; i < 5; ++i) expected += (i ? ",\n\r" : "") + u;
  expected += "]\n\r}\n\r";
  EXPECT_EQ(reports[0], expected);
  EXPECT_EQ(collector.recordCountForTest(), 0u);
}

TEST_F(CollectorFixture, FiveHundredthRecordEmptiesTheCollectorEvenWithoutReport) {
  // fill's single site label yields an empty report, so the sink is not called, yet the 500th
  // record still clears the counts.
  fill(SuspectCollector::kReportEvery);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(collector.recordCountForTest(), 0u);
  fill(3);
  EXPECT_EQ(collector.recordCountForTest(), 3u);
}

}  // namespace
}  // namespace veltrisko
