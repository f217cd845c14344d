#pragma once

// Error hand-over from the filter engine to the page.
//
// The filter thread must not call page script. It stores a short code ("001",
// "002") with ReportError, which then asks the main window, on the UI thread,
// to show it (the page function my_errorShow). A page that loads later reads
// the same code through getErrorCode, so a code set before the main window
// existed is still shown.
//
// No GTK here: any thread may call these functions.

#include <functional>
#include <string>
#include <string_view>

namespace veltrisko {

// Stores the code and, when a main window has registered, queues the "show
// error" call onto the UI thread (the WM_SHOW_ERROR of the window).
// Called on: any thread.
void ReportError(std::string_view code);

// The current code text ("" until ReportError ran). Called on: any thread.
std::string errorCodeText();

// The main window registers how a "show error" request reaches its thread
// (the function must only queue work, never run page script itself); an
// empty function unregisters. Called on: UI thread.
void setShowErrorTarget(std::function<void()> post_show_error);

// Back to the start state (tests).
void resetErrorReportForTest();

}  // namespace veltrisko
