#pragma once

#include <atomic>
#include <cstdint>

namespace veltrisko {

// The filter's statistics: process-wide, zero at start, never reset, not saved.
// Advanced on the proxy's worker threads, read whole by the bridge.
inline std::atomic<uint64_t> trafficBytes{0};         // bytes of inspected requests and responses
inline std::atomic<uint64_t> blockedUrlCount{0};      // requests answered with the 204 reply
inline std::atomic<uint64_t> antiphishUrlCount{0};    // nothing advances it
inline std::atomic<uint64_t> antiphishBlockCount{0};  // nothing advances it

}  // namespace veltrisko
