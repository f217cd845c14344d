#pragma once

// The thread messages the filter thread serves, posted to its thread id with
// both parameters 0 (platform/thread_messages.h carries them).

#include <cstdint>

namespace veltrisko {

inline constexpr uint32_t WM_FILTER_STOP = 0x8002;              // stop filtering and end
inline constexpr uint32_t WM_FILTER_UPDATE_OPTIONS = 0x8003;    // reread the settings
inline constexpr uint32_t WM_FILTER_UPDATE_RULES = 0x8004;      // reload the URL bases
inline constexpr uint32_t WM_FILTER_UPDATE_WHITELIST = 0x8005;  // reload the exception list

}  // namespace veltrisko
