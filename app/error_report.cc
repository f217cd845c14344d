#include "app/error_report.h"

#include <mutex>

namespace veltrisko {
namespace {

struct ErrorState {
  std::mutex mutex;
  std::string code;
  std::function<void()> post_show_error;
};

ErrorState& state() {
  static ErrorState* s = new ErrorState;  // lives until the process ends
  return *s;
}

}  // namespace

void ReportError(std::string_view code) {
  std::function<void()> post;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().code.assign(code);
    post = state().post_show_error;
  }
  // The text is set before the request is queued, so the UI thread reads the
  // new code.
  if (post) post();
}

std::string errorCodeText() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().code;
}

void setShowErrorTarget(std::function<void()> post_show_error) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().post_show_error = std::move(post_show_error);
}

void resetErrorReportForTest() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().code.clear();
  state().post_show_error = nullptr;
}

}  // namespace veltrisko
