#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_head.h"

namespace veltrisko::net {

// Incremental decoder of the chunked transfer coding. Feed it the raw bytes
// as they arrive; it reports how many belong to the body (the rest starts the
// next message) and, when asked, appends the decoded data.
class ChunkedDecoder {
 public:
  enum class State { kBody, kDone, kBad };

  // Consumes bytes from `data` up to the end of the chunked body at most.
  // Returns the count consumed; `decoded` (may be null) receives chunk data.
  size_t feed(std::string_view data, std::string* decoded);
  State state() const { return state_; }
  bool done() const { return state_ == State::kDone; }
  bool bad() const { return state_ == State::kBad; }

 private:
  enum class Step { kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailerLine, kTrailerLf };
  State state_ = State::kBody;
  Step step_ = Step::kSize;
  uint64_t remaining_ = 0;
  int size_digits_ = 0;
  size_t line_len_ = 0;       // bytes in the current extension or trailer line
  size_t trailer_total_ = 0;  // bytes of all trailer lines
};

// Takes one message's body out of a receive buffer by the message's framing;
// the same for requests and responses.
class BodyReader {
 public:
  void start(BodyFraming framing, uint64_t content_length);
  // Removes the body bytes at the front of `in` and returns them as received;
  // `decoded` (may be null) receives the body data without chunk framing.
  std::string take(std::string& in, std::string* decoded);
  // The body data that `in` holds now, without taking it.
  std::string peek(std::string_view in) const;
  // The whole body has been taken (a body that ends with the close never is).
  bool done() const;
  bool bad() const { return decoder_.bad(); }

 private:
  BodyFraming framing_ = BodyFraming::kNone;
  uint64_t remaining_ = 0;
  ChunkedDecoder decoder_;
};

}  // namespace veltrisko::net
