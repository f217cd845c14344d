#pragma once

// Where start-up meets the filter engine: the filter thread is started
// through this seam and answers thread messages WM_FILTER_* on its id.

#include <cstdint>
#include <functional>

#include "filter/filter_messages.h"

namespace veltrisko {

// Starts the filter thread and returns its thread id (the id its thread
// message queue answers to); 0 when no thread could be started.
using StartFilterThread = std::function<uint32_t()>;

// The filter engine's thread (filterThreadMain): its start-up errors go to
// the page through ReportError, its suspect reports to the main window as
// hand-over kind 1 (dropped while there is no main window).
uint32_t startEngineFilterThread();

// The install-or-remove operation of the "veltrisk" service for the
// filter's transparent port (the user's setting): silent, blocking until the
// service program is done (an administrator's password may be asked for).
void installEngineDriverService(bool install);

// The desktop's proxy settings point at the filter while it filters (its
// proxy serves and "antibanner" is on); what was there comes back when
// filtering goes off or the thread stops. restoreDesktopProxy() puts back
// what a run left (a crash) or what this run set; guardDesktopProxy() makes
// sure it happens even when the program is killed (call it before any thread
// starts). All three are silent.
void restoreDesktopProxy();
void guardDesktopProxy();

}  // namespace veltrisko
