#pragma once

// The bridge methods that connect the page to the running traffic filter:
// the statistics counters, the two exception lists, reload requests to the
// filter thread, the clipboard, the window drag and the page reload.
//
// None of them touches the filter's data: counters are read through the
// getters below, and everything else reaches the filter thread as a posted
// message. Called on: UI thread (as every bridge method).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/bridge_types.h"
#include "filter/filter_messages.h"

namespace veltrisko::bridge {

// The exception-list files in the list folder: tab "0" is the filter's own
// list (kWhiteListFile), tab "1" this one, which only the page reads. Both
// hold one entry a line in UTF-8, with CR LF line ends.
inline constexpr std::string_view kAntifishListFile = "white_list_antifish.txt";

struct FilterMethodDeps {
  // The four statistics counters, each read as one 64-bit value. An empty
  // getter reads as 0 (nothing advances the two antiphishing counters).
  std::function<uint64_t()> traffic_bytes;
  std::function<uint64_t()> blocked_url_count;
  std::function<uint64_t()> antiphish_url_count;
  std::function<uint64_t()> antiphish_block_count;

  // The folder that holds the exception lists (UTF-8, no trailing slash):
  // programDataFolder() of the executable's folder. Empty when it cannot be
  // determined: the list methods then do nothing.
  std::string list_folder;

  // Posts a filter thread message; a failure is ignored.
  std::function<void(uint32_t message)> post_filter_message;
  // Starts moving the main window with the mouse; returns when the move ends.
  std::function<void()> start_window_drag;
  // Reloads the page in the browser view.
  std::function<void()> refresh_page;
  // Puts the whole text on the clipboard as plain text.
  std::function<void(std::u16string_view text)> copy_text;
};

void registerFilterMethods(MethodTable& table, FilterMethodDeps deps);

}  // namespace veltrisko::bridge
