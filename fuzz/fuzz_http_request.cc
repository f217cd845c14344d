// Fuzzes what a proxy client controls: request heads, chunked bodies, header
// blocks, authorities and absolute targets. Each must parse without fault,
// and the parts must agree with one another (a header block written back
// parses to the same fields; a chunked body decodes the same whichever way it
// is split).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/header_block.h"
#include "net/http_body.h"
#include "net/http_head.h"
#include "net/url.h"

using namespace veltrisko::net;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Parses the text, writes the block back and parses that again. Both parses must give the same
// fields in the same order, and the first field's name must be found again.
void checkHeaderRoundTrip(std::string_view text) {
  HeaderBlock first;
  first.parseString(text);
  HeaderBlock second;
  second.parseString(first.toString());
  check(first.size() == second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    check(first.fields()[i].name == second.fields()[i].name);
    check(first.fields()[i].value == second.fields()[i].value);
  }
  if (!first.empty()) check(first.findFirstField(first.fields()[0].name) != nullptr);
}

void checkChunked(std::string_view data) {
  ChunkedDecoder whole;
  std::string decoded_whole;
  size_t used_whole = whole.feed(data, &decoded_whole);
  check(used_whole <= data.size());
  // The first byte picks the split, from 0 up to the whole length, so each run tries one way a
  // body may arrive in two pieces.
  size_t split = data.empty() ? 0 : (static_cast<unsigned char>(data[0]) % (data.size() + 1));
  ChunkedDecoder parts;
  std::string decoded_parts;
  size_t used = parts.feed(data.substr(0, split), &decoded_parts);
  // The rest is fed only when the first piece was taken whole and the decoder is still in kBody.
  // Either way, both decoders must end in the same state.
  if (used == split && parts.state() == ChunkedDecoder::State::kBody)
    used += parts.feed(data.substr(split), &decoded_parts);
  check(parts.state() == whole.state());
  // Byte counts and output are compared only when the whole-input decoder did not fail.
  if (!whole.bad()) {
    check(used == used_whole);
    check(decoded_parts == decoded_whole);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);

  // The default limits and a small set are both tried, so the request-line and header-block limits
  // are reached with short inputs.
  HttpLimits small;
  small.max_request_line = 64;
  small.max_header_block = 256;
  for (const HttpLimits& limits : {HttpLimits{}, small}) {
    RequestHead head;
    HeadParse p = parseRequestHead(data, limits, &head);
    if (p.status == HeadStatus::kComplete) {
      check(p.consumed <= data.size());
      check(head.request_line.size() <= limits.max_request_line);
      check(head.header_block.size() <= limits.max_header_block);
      check(head.target_pos + head.target_len <= head.request_line.size());
      check(!head.method().empty() && !head.target().empty());
      if (head.framing == BodyFraming::kLength) check(head.content_length > 0);
      AbsoluteTarget target;
      if (parseAbsoluteTarget(head.target(), &target)) {
        check(!target.host.empty() && target.port != 0);
        check(!target.origin_form.empty() && target.origin_form[0] == '/');
      }
      checkHeaderRoundTrip(head.header_block);
      // The bytes after the head are also tried as a chunked body.
      checkChunked(data.substr(p.consumed));
    }
    ResponseHead response;
    // The response parser only has to run without fault; its result is not checked.
    parseResponseHead(data, limits, "GET", &response);
  }
  checkHeaderRoundTrip(data);
  checkChunked(data);
  std::string host;
  uint16_t port = 0;
  // Only the first 300 bytes are tried as an authority. A success must give a host and a nonzero
  // port.
  if (splitAuthority(data.substr(0, 300), 443, &host, &port)) check(!host.empty() && port != 0);
  return 0;
}
