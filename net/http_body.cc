/*
 * Splits one HTTP message body from the front of a receive buffer, leaving any pipelined bytes
 * behind. BodyReader picks the method by framing: a byte count for a length, ChunkedDecoder for
 * chunked coding, or everything when the close ends the body. ChunkedDecoder is a byte-level state
 * machine whose step and counters survive between feed calls, so input may be cut anywhere.
 * BodyReader::peek runs a copy of the decoder, leaving the real one untouched.
 */
#include "net/http_body.h"

#include <algorithm>

namespace veltrisko::net {

// Returns at the first bad byte with the count before it, or when the state leaves kBody. Bytes
// after the final empty trailer line are left to the caller.
size_t ChunkedDecoder::feed(std::string_view data, std::string* decoded) {
  size_t i = 0;
  const size_t n = data.size();
  auto fail = [&] {
    state_ = State::kBad;
    return i;
  };
  while (i < n && state_ == State::kBody) {
    const char c = data[i];
    switch (step_) {
      case Step::kSize: {
        int v = -1;
        if (c >= '0' && c <= '9')
          v = c - '0';
        else if (c >= 'a' && c <= 'f')
          v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
          v = c - 'A' + 10;
        if (v >= 0) {
          // Fifteen hex digits are accepted and a sixteenth fails, so remaining_ * 16 never
          // overflows. "1000000000000000" is rejected at its last digit.
          if (size_digits_ == 15) return fail();  // over 2^56: no real body is that large
          remaining_ = remaining_ * 16 + uint64_t(v);
          ++size_digits_;
          ++i;
        } else if (size_digits_ == 0) {
          // A size line must begin with at least one hex digit.
          return fail();
        } else if (c == ';' || c == ' ' || c == '\t') {
          step_ = Step::kExtension;
          line_len_ = 0;
          ++i;
        } else if (c == '\r') {
          step_ = Step::kSizeLf;
          ++i;
        } else {
          return fail();
        }
        break;
      }
      case Step::kExtension:
        if (c == '\r') {
          // Extension bytes are skipped, not kept, up to 4096 per line; a bare LF fails.
          step_ = Step::kSizeLf;
        } else if (c == '\n' || ++line_len_ > 4096) {
          return fail();
        }
        ++i;
        break;
      case Step::kSizeLf:
        if (c != '\n') return fail();
        ++i;
        size_digits_ = 0;
        // A zero size marks the last chunk; trailer lines follow, with line_len_ counting the
        // bytes of the current one.
        if (remaining_ == 0) {
          step_ = Step::kTrailerLine;
          line_len_ = 0;
        } else {
          step_ = Step::kData;
        }
        break;
      case Step::kData: {
        // Copies as much of the chunk as this input holds. The step stays kData until remaining_
        // reaches zero, so one chunk may span many feed calls.
        uint64_t take = std::min<uint64_t>(remaining_, n - i);
        if (decoded) decoded->append(data.substr(i, take));
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) step_ = Step::kDataCr;
        break;
      }
      case Step::kDataCr:
        if (c != '\r') return fail();
        step_ = Step::kDataLf;
        ++i;
        break;
      case Step::kDataLf:
        if (c != '\n') return fail();
        step_ = Step::kSize;
        ++i;
        break;
      case Step::kTrailerLine:
        if (c == '\r') {
          step_ = Step::kTrailerLf;
        } else if (c == '\n' || ++trailer_total_ > 64 * 1024) {
          return fail();
        } else {
          ++line_len_;
        }
        ++i;
        break;
      case Step::kTrailerLf:
        if (c != '\n') return fail();
        ++i;
        // An empty trailer line ends the body.
        if (line_len_ == 0) {
          state_ = State::kDone;
        } else {
          line_len_ = 0;
          step_ = Step::kTrailerLine;
        }
        break;
    }
  }
  return i;
}

void BodyReader::start(BodyFraming framing, uint64_t content_length) {
  framing_ = framing;
  // Only kLength uses remaining_. Resetting the decoder lets one reader serve message after
  // message.
  remaining_ = framing == BodyFraming::kLength ? content_length : 0;
  decoder_ = ChunkedDecoder();
}

std::string BodyReader::take(std::string& in, std::string* decoded) {
  std::string raw;
  if (framing_ == BodyFraming::kLength) {
    size_t n = size_t(std::min<uint64_t>(remaining_, in.size()));
    raw = in.substr(0, n);
    if (decoded) decoded->append(raw);
    remaining_ -= n;
  } else if (framing_ == BodyFraming::kChunked) {
    // The decoder stops at the body's end, so its count is exactly the raw body bytes; after a
    // failure it is the count before the bad byte.
    size_t n = decoder_.feed(in, decoded);
    raw = in.substr(0, n);
  } else if (framing_ == BodyFraming::kUntilClose) {
    raw = in;
    if (decoded) decoded->append(raw);
  }
  // Erases by raw's size; with kNone, raw is empty and `in` is left as it was.
  in.erase(0, raw.size());
  return raw;
}

std::string BodyReader::peek(std::string_view in) const {
  std::string decoded;
  if (framing_ == BodyFraming::kLength) {
    decoded.assign(in.substr(0, size_t(std::min<uint64_t>(remaining_, in.size()))));
  } else if (framing_ == BodyFraming::kChunked) {
    // A copy, so peeking leaves the reader's decoder where take left it.
    ChunkedDecoder decoder = decoder_;
    decoder.feed(in, &decoded);
  } else if (framing_ == BodyFraming::kUntilClose) {
    decoded.assign(in);
  }
  return decoded;
}

bool BodyReader::done() const {
  // kUntilClose is never done, since only the connection's close ends it.
  return framing_ == BodyFraming::kNone || (framing_ == BodyFraming::kLength && remaining_ == 0) ||
         (framing_ == BodyFraming::kChunked && decoder_.done());
}

}  // namespace veltrisko::net
