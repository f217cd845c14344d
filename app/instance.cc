/*
 * Packs a payload kind and UTF-16 text into a little-endian frame with a 20-byte header, unpacks
 * it again, and moves it between processes over the hand-over socket. The receiving side holds the
 * lock, listens and accepts a same-user client. It then feeds what arrives into a
 * CopyDataFrameReader through readAvailable until the reader reports kDone or kBad, and afterwards
 * sends the one-byte answer. The sending side, sendToRunningInstance, connects, writes a whole
 * frame and blocks until that byte comes or its timeout passes. Socket and lock work goes to the
 * platform helpers; this code builds the paths and interprets the bytes.
 */
#include "app/instance.h"

#include "base/text.h"
#include "platform/local_socket.h"

namespace veltrisko {
namespace {

// Appends the low `bytes` bytes of v, least significant first, and drops any higher bits; v =
// 0x0102 with bytes = 2 appends 0x02 then 0x01.
void putLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The caller must make sure that at + bytes does not pass the end of `in`. The cast through
// uint8_t keeps bytes above 0x7F from sign-extending into the higher bits.
uint64_t getLe(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<uint64_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}

// wParam (8 bytes), dwData (8) and cbData (4), in that order, before the text.
constexpr size_t kHeaderBytes = 8 + 8 + 4;

}  // namespace

std::string encodeCopyDataFrame(uint64_t kind, std::u16string_view text) {
  std::string out;
  out.reserve(kHeaderBytes + 2 * text.size() + 2);
  putLe(out, kind, 8);
  putLe(out, text.size(), 8);
  // cbData counts the text and its zero unit: "abc" gives 3 * 2 + 2 = 8, so the whole frame is 20
  // + 8 = 28 bytes.
  putLe(out, 2 * text.size() + 2, 4);
  for (char16_t c : text) putLe(out, c, 2);
  putLe(out, 0, 2);
  return out;
}

Result<CopyDataFrame> decodeCopyDataFrame(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes) return Status::corrupt("short frame");
  CopyDataFrame f;
  f.wparam = getLe(bytes, 0, 8);
  f.dw_data = getLe(bytes, 8, 8);
  f.cb_data = static_cast<uint32_t>(getLe(bytes, 16, 4));
  // Because the total length must match exactly, trailing bytes are refused as well as missing
  // ones: for "abc", only 28 bytes pass, and 27 or 29 fail.
  if (f.cb_data < 2 || f.cb_data % 2 != 0 || bytes.size() != kHeaderBytes + f.cb_data)
    return Status::corrupt("frame size does not match cbData");
  const size_t units = f.cb_data / 2;
  // cb_data >= 2 guarantees units >= 1, so this reads the last unit of the buffer, which must be
  // zero.
  if (getLe(bytes, kHeaderBytes + 2 * (units - 1), 2) != 0)
    return Status::corrupt("text without terminator");
  // The receiver reads the text up to its first zero, as a zero-terminated
  // string; dwData is not read.
  for (size_t i = 0; i + 1 < units; ++i) {
    char16_t c = static_cast<char16_t>(getLe(bytes, kHeaderBytes + 2 * i, 2));
    if (c == 0) break;
    f.text.push_back(c);
  }
  return f;
}

std::u16string truncateCommandLine(std::u16string_view text) {
  return truncateUtf16(text, kCommandLineUnits);
}

Result<std::optional<int>> acquireInstanceLock(const std::string& runtime_dir) {
  return lockFileExclusively(runtime_dir + "/" + kLockFileName);
}

Result<int> listenInstanceSocket(const std::string& runtime_dir) {
  // Non-blocking: the window accepts what waits and never more.
  return listenLocalSocket(runtime_dir + "/" + kSocketName);
}

// Once the state has left kNeedMore it sticks: an empty piece returns it unchanged, and any
// further bytes turn it into kBad.
CopyDataFrameReader::State CopyDataFrameReader::feed(std::string_view bytes) {
  if (state_ != State::kNeedMore) {
    if (!bytes.empty()) state_ = State::kBad;
    return state_;
  }
  bytes_.append(bytes);
  if (bytes_.size() < kHeaderBytes) return state_;
  // cbData is checked as soon as the header is complete, so an oversized claim is refused after 20
  // bytes instead of being buffered.
  const uint64_t cb = getLe(bytes_, 16, 4);
  if (cb > kMaxFrameBytes) return state_ = State::kBad;
  // For "abc" this keeps waiting until 28 bytes are buffered. A piece that brings more than 28 is
  // passed on whole and fails the exact-size check in decodeCopyDataFrame.
  if (bytes_.size() < kHeaderBytes + cb) return state_;
  Result<CopyDataFrame> f = decodeCopyDataFrame(bytes_);
  if (!f) return state_ = State::kBad;
  frame_ = std::move(*f);
  // Only the buffer is released; frame_ keeps the decoded result for frame().
  bytes_.clear();
  return state_ = State::kDone;
}

Result<int> acceptHandOverClient(int listen_fd) { return acceptSameUserPeer(listen_fd); }

CopyDataFrameReader::State readAvailable(int fd, CopyDataFrameReader& reader) {
  constexpr size_t kPiece = 16384;
  // Bounded: a peer cannot keep the window here longer than one frame takes.
  for (size_t round = 0; round < kMaxFrameBytes / kPiece + 2; ++round) {
    Result<std::string> piece = receiveWaiting(fd, kPiece);
    if (!piece) return CopyDataFrameReader::State::kBad;  // closed early, or failed
    // An empty piece means nothing more is waiting right now; the caller comes back when the
    // socket is readable again.
    if (piece->empty()) return reader.state();
    if (reader.feed(*piece) != CopyDataFrameReader::State::kNeedMore) return reader.state();
  }
  return reader.state();
}

// The sender's receiveExactly waits for exactly this one zero byte.
void answerHandOverClient(int fd) { sendWithoutWaiting(fd, std::string_view("\0", 1)); }

Status sendToRunningInstance(const std::string& runtime_dir, uint64_t kind,
                             std::u16string_view text, std::chrono::milliseconds timeout) {
  // The listener must be our own user's program too.
  Result<int> fd = connectSameUserSocket(runtime_dir + "/" + kSocketName);
  if (!fd) {
    // Only kNotFound is reworded, so callers can tell "no window" apart; other connect errors pass
    // through unchanged.
    if (fd.status().code() == StatusCode::kNotFound)
      return Status::notFound("no running window: " + fd.status().message());
    return fd.status();
  }
  Status s = sendAll(*fd, encodeCopyDataFrame(kind, text));
  char answer = 0;
  // The deadline starts after the frame is sent, so `timeout` bounds only the wait for the answer.
  // The descriptor is closed on every path after a successful connect.
  if (s) s = receiveExactly(*fd, &answer, 1, std::chrono::steady_clock::now() + timeout);
  closeDescriptor(*fd);
  return s;
}

}  // namespace veltrisko
