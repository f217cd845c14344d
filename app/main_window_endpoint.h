#pragma once

// The in-process way to hand a text to the main window (the WM_COPYDATA of
// the filter engine's suspect report, kind 1; a second instance's command
// line arrives the same way over the instance socket, kind 0).
//
// No GTK here: the filter may include it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace veltrisko {

inline constexpr uint64_t kCopyDataCommandLine = 0;
inline constexpr uint64_t kCopyDataSuspectReport = 1;

// What the main window registers: runs the hand-over on the UI thread and
// returns once it has run or `wait` has passed (true when it ran in time).
using CopyDataReceiver =
    std::function<bool(uint64_t kind, std::u16string text, std::chrono::milliseconds wait)>;

// Called on: UI thread, when the main window is created (and with an empty
// function when it is destroyed).
void setMainWindowEndpoint(CopyDataReceiver receiver);

// Hands `text` to the main window as payload `kind` and waits at most `wait`
// for the page function to have been called. false when there is no main
// window or it did not answer in time. Called on: any thread.
bool deliverCopyData(uint64_t kind, std::u16string text,
                     std::chrono::milliseconds wait = std::chrono::milliseconds(150));

}  // namespace veltrisko
