#pragma once

// Single instance and the command-line hand-over.
//
// The first instance holds an exclusive lock on "Veltrisko.lock" in the
// user's runtime folder for its whole life (a dead holder releases it). Its
// main window listens on the Unix socket "Veltrisko.sock" beside it (mode
// 0600, and only peers of the same user are served). A second instance
// sends its command line there as one frame and waits for the answer, which
// comes once the page's callback has run.
//
// Frame (little-endian): wParam u64 (payload kind), dwData u64 (number of
// UTF-16 units), cbData u32 (2 * dwData + 2), then cbData bytes: the UTF-16LE
// text and a terminating zero unit. The answer is one byte (0).
//
// No GTK here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace veltrisko {

inline constexpr char kLockFileName[] = "Veltrisko.lock";
inline constexpr char kSocketName[] = "Veltrisko.sock";
// A second instance hands over at most this many UTF-16 units.
inline constexpr size_t kCommandLineUnits = 2000;
// Frames from other processes are never larger than this.
inline constexpr uint32_t kMaxFrameBytes = 1 << 20;

struct CopyDataFrame {
  uint64_t wparam = 0;
  uint64_t dw_data = 0;
  uint32_t cb_data = 0;
  std::u16string text;  // without the terminating zero
};

std::string encodeCopyDataFrame(uint64_t kind, std::u16string_view text);
// Decodes a whole frame; an error when the sizes do not agree or the text
// lacks its terminator.
Result<CopyDataFrame> decodeCopyDataFrame(std::string_view bytes);

// The first `kCommandLineUnits` units of `text` (a surrogate pair is never
// split).
std::u16string truncateCommandLine(std::u16string_view text);

// Takes the single-instance lock; the descriptor stays open for the life of
// the process. Nothing (no error) when another process holds it.
Result<std::optional<int>> acquireInstanceLock(const std::string& runtime_dir);

// Listening socket for the main window, non-blocking: replaces a stale
// socket file (the caller holds the instance lock); mode 0600. Returns the
// fd.
Result<int> listenInstanceSocket(const std::string& runtime_dir);

// Takes a frame as its bytes arrive, so the window serves hand-over clients
// without waiting for any of them.
class CopyDataFrameReader {
 public:
  enum class State { kNeedMore, kDone, kBad };
  // Adds bytes that arrived; kBad once the frame cannot be valid (larger
  // than kMaxFrameBytes, sizes that disagree). Bytes after a finished frame
  // make it bad.
  State feed(std::string_view bytes);
  State state() const { return state_; }
  // The frame, once feed() answered kDone.
  const CopyDataFrame& frame() const { return frame_; }

 private:
  std::string bytes_;
  State state_ = State::kNeedMore;
  CopyDataFrame frame_;
};

// Accepts one waiting connection on the listening hand-over socket without
// blocking. The new descriptor is non-blocking; a peer that is another user
// is refused (its connection closed).
Result<int> acceptHandOverClient(int listen_fd);

// Reads what the non-blocking `fd` holds into `reader` and answers its state;
// kBad also when the peer closed before the frame was whole or reading failed.
CopyDataFrameReader::State readAvailable(int fd, CopyDataFrameReader& reader);

// Sends the one-byte answer a waiting sender expects (it may be gone).
void answerHandOverClient(int fd);

// Sends `kind` + `text` to the running instance and waits for its answer
// (at most `timeout`). kNotFound when no instance listens (no window).
Status sendToRunningInstance(const std::string& runtime_dir, uint64_t kind,
                             std::u16string_view text, std::chrono::milliseconds timeout);

}  // namespace veltrisko
