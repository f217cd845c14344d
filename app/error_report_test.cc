/*
 * Tests that a code reported before any show-error target is set stays readable, that each report
 * posts once from many threads without a torn code, and that deliverCopyData fails while no main
 * window endpoint is set.
 */
#include "app/error_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/main_window_endpoint.h"

namespace veltrisko {
namespace {

TEST(ErrorReportTest, CodeSetBeforeTheWindowExistsStaysReadable) {
  // The error state is process-wide, so each test resets it at the start and the end.
  resetErrorReportForTest();
  EXPECT_EQ("", errorCodeText());
  ReportError("001");  // no window yet: nothing is posted, the code stays
  EXPECT_EQ("001", errorCodeText());

  std::atomic<int> posts{0};
  setShowErrorTarget([&] { ++posts; });
  ReportError("002");
  EXPECT_EQ(1, posts.load());
  EXPECT_EQ("002", errorCodeText());
  resetErrorReportForTest();
}

TEST(ErrorReportTest, ReportsFromManyThreadsEachSeeACompleteCode) {
  resetErrorReportForTest();
  std::atomic<int> posts{0};
  std::atomic<bool> torn{false};
  // ReportError posts after releasing its lock, so the code read here may already be another
  // thread's, but it must always be one whole value.
  setShowErrorTarget([&] {
    std::string code = errorCodeText();
    if (code != "001" && code != "002") torn = true;
    ++posts;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) ReportError(t % 2 ? "001" : "002");
    });
  for (auto& th : threads) th.join();
  // Four threads times 500 reports each give 2000 posts, one per report.
  EXPECT_EQ(2000, posts.load());
  EXPECT_FALSE(torn.load());
  resetErrorReportForTest();
}

TEST(MainWindowEndpointTest, NoWindowMeansNotDelivered) {
  setMainWindowEndpoint(nullptr);
  EXPECT_FALSE(deliverCopyData(kCopyDataSuspectReport, u"{}"));
  std::u16string got;
  setMainWindowEndpoint([&](uint64_t kind, std::u16string text, std::chrono::milliseconds) {
    // The suspect report's kind is 1, so the text is kept only when that kind arrives.
    got = std::to_string(kind) == "1" ? text : u"";
    return true;
  });
  EXPECT_TRUE(deliverCopyData(kCopyDataSuspectReport, u"report"));
  EXPECT_EQ(u"report", got);
  setMainWindowEndpoint(nullptr);
}

}  // namespace
}  // namespace veltrisko
