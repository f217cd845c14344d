/*
 * Parses HTTP/1 request and response heads from the front of a receive buffer and decides how each
 * message's body is framed. splitHead finds the first line and the header block within the limits.
 * Each parser then checks its first line, validates the header lines and builds a HeaderBlock.
 * From header tokens it derives framing, Content-Length and connection close, and for requests
 * also upgrade and 100-continue. Requests are held to stricter rules than responses: no folding,
 * and chunked as the single final coding. startsRequest guesses early whether the bytes open a
 * request at all.
 */
#include "net/http_head.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace veltrisko::net {
namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR with 0x20 folds ASCII upper case to lower, so 'A' (0x41) becomes 'a' (0x61). Characters
  // that land outside a to z stay false.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string_view trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  // An empty or all-blank input gives an empty view.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string_view stripCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Calls fn(token) for every comma-separated, trimmed, non-empty token of all
// the values of `name`.
template <typename Fn>
void forEachToken(const HeaderBlock& headers, std::string_view name, Fn fn) {
  for (std::string_view value : headers.findAllValues(name)) {
    size_t pos = 0;
    // The <= makes an empty value or a trailing comma still yield one empty slice, which is
    // skipped. "a, ,b" gives a and b.
    while (pos <= value.size()) {
      size_t comma = value.find(',', pos);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view token = trimmed(value.substr(pos, comma - pos));
      if (!token.empty()) fn(token);
      pos = comma + 1;
    }
  }
}

// Locates the first line and the header block. Fills `first_line` and
// `header_block` when complete.
HeadParse splitHead(std::string_view data, const HttpLimits& limits, std::string* first_line,
                    std::string* header_block) {
  HeadParse r;
  size_t pos = 0;
  // Empty lines before the first line are skipped but count toward max_request_line.
  while (pos < data.size() && (data[pos] == '\r' || data[pos] == '\n')) {
    if (++pos > limits.max_request_line) return {HeadStatus::kLineTooLong, 0};
  }
  size_t line_end = data.find('\n', pos);
  if (line_end == std::string_view::npos) {
    // Without an LF, waiting ends once the partial line already exceeds the limit.
    r.status = data.size() - pos > limits.max_request_line ? HeadStatus::kLineTooLong
                                                           : HeadStatus::kIncomplete;
    return r;
  }
  // The line length includes its LF and is measured from the first non-empty byte.
  if (line_end + 1 - pos > limits.max_request_line) return {HeadStatus::kLineTooLong, 0};
  size_t block_start = line_end + 1;
  size_t p = block_start;
  for (;;) {
    size_t le = data.find('\n', p);
    if (le == std::string_view::npos) {
      r.status = data.size() - block_start > limits.max_header_block ? HeadStatus::kHeadTooLarge
                                                                     : HeadStatus::kIncomplete;
      return r;
    }
    // The block length includes the empty line that ends it; p ends just past that line's LF and
    // becomes consumed.
    if (le + 1 - block_start > limits.max_header_block) return {HeadStatus::kHeadTooLarge, 0};
    std::string_view line = stripCr(data.substr(p, le - p));
    p = le + 1;
    if (line.empty()) break;
  }
  // first_line keeps its line ending; the callers drop the final LF and any CR.
  first_line->assign(data.substr(pos, block_start - pos));
  header_block->assign(data.substr(block_start, p - block_start));
  r.status = HeadStatus::kComplete;
  r.consumed = p;
  return r;
}

// Every header line must be "name:value" with a token name, no folding, no
// stray CR and no NUL.
bool headerLinesValid(std::string_view block, bool allow_folding) {
  size_t pos = 0;
  while (pos < block.size()) {
    size_t le = block.find('\n', pos);
    if (le == std::string_view::npos) le = block.size();
    std::string_view line = stripCr(block.substr(pos, le - pos));
    pos = le + 1;
    // A blank line ends the block.
    if (line.empty()) break;
    // A CR anywhere but before the LF, or a NUL, rejects the whole head.
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
      return false;
    if (line[0] == ' ' || line[0] == '\t') {
      if (!allow_folding) return false;
      continue;
    }
    size_t colon = line.find(':');
    // The name needs at least one character, and every character must be a token character. A
    // space before the colon is no token character, so "Host : x" fails.
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (size_t i = 0; i < colon; ++i)
      if (!isTokenChar(static_cast<unsigned char>(line[i]))) return false;
  }
  return true;
}

bool parseVersion(std::string_view v, int* minor) {
  // Only HTTP/1. followed by one digit passes; "HTTP/1.1" gives minor 1.
  if (v.size() != 8 || v.substr(0, 7) != "HTTP/1.") return false;
  if (v[7] < '0' || v[7] > '9') return false;
  *minor = v[7] - '0';
  return true;
}

// Content-Length: every value (comma lists included) must be the same number.
bool contentLength(const HeaderBlock& headers, bool* present, uint64_t* length) {
  bool ok = true;
  *present = false;
  forEachToken(headers, "content-length", [&](std::string_view token) {
    uint64_t v = 0;
    // At most 18 digits keeps the value below 10^18, so it fits uint64_t.
    if (token.size() > 18) {
      ok = false;
      return;
    }
    for (char c : token) {
      if (c < '0' || c > '9') {
        ok = false;
        return;
      }
    }
    std::from_chars(token.data(), token.data() + token.size(), v);
    // Repeats must agree: "5, 5" gives length 5, while "5, 6" fails.
    if (*present && v != *length) ok = false;
    *present = true;
    *length = v;
  });
  // A field with an empty value is no length either.
  if (!*present && headers.findFirstField("content-length")) ok = false;
  return ok;
}

void connectionTokens(const HeaderBlock& headers, int minor, bool* close, bool* upgrade) {
  bool keep_alive = false;
  *close = false;
  *upgrade = false;
  forEachToken(headers, "connection", [&](std::string_view token) {
    if (equalsIgnoreAsciiCase(token, "close")) *close = true;
    if (equalsIgnoreAsciiCase(token, "keep-alive")) keep_alive = true;
    if (equalsIgnoreAsciiCase(token, "upgrade")) *upgrade = true;
  });
  // HTTP/1.0 closes unless keep-alive is named; 1.1 closes only on a close token.
  if (minor == 0 && !keep_alive) *close = true;
}

}  // namespace

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool isFieldValue(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

RequestStart startsRequest(std::string_view data) {
  constexpr size_t kLongestMethod = 20;
  // Empty lines before the request line are allowed, as parseRequestHead
  // allows them.
  size_t first = data.find_first_not_of("\r\n");
  // Only CR and LF so far: more than four of them means no request, while fewer may still become
  // one.
  if (first == std::string_view::npos)
    return data.size() > 4 ? RequestStart::kNo : RequestStart::kUnknown;
  for (size_t i = first; i < data.size(); ++i) {
    const char c = data[i];
    if (c == ' ') {
      // "PRI" opens HTTP/2's connection preface, no HTTP/1 request.
      if (i == first || data.substr(first, i - first) == "PRI") return RequestStart::kNo;
      return RequestStart::kYes;
    }
    // The method must be upper-case letters. A space after 1 to 20 letters gives kYes, so "GET "
    // is kYes, "get " is kNo at 'g', and a 21st letter is kNo.
    if (c < 'A' || c > 'Z' || i - first >= kLongestMethod) return RequestStart::kNo;
  }
  // The bytes ran out inside the method, so more are needed.
  return RequestStart::kUnknown;
}

HeadParse parseRequestHead(std::string_view data, const HttpLimits& limits, RequestHead* out) {
  HeadParse r = splitHead(data, limits, &out->request_line, &out->header_block);
  // Incomplete and over-limit statuses pass through to the caller.
  if (r.status != HeadStatus::kComplete) return r;
  const HeadParse bad{HeadStatus::kBad, 0};

  // request_line ends with LF, which the substr drops before stripCr drops any CR.
  std::string_view line =
      stripCr(std::string_view(out->request_line).substr(0, out->request_line.size() - 1));
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return bad;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return bad;
  for (size_t i = 0; i < sp1; ++i)
    if (!isTokenChar(static_cast<unsigned char>(line[i]))) return bad;
  for (size_t i = sp1 + 1; i < sp2; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // Target bytes may be anything above space except DEL.
    if (c <= 0x20 || c == 0x7f) return bad;
  }
  if (!parseVersion(line.substr(sp2 + 1), &out->version_minor)) return bad;
  // Method and target are stored as offsets into request_line.
  out->method_len = sp1;
  out->target_pos = sp1 + 1;
  out->target_len = sp2 - sp1 - 1;

  // Folded lines are rejected here, before parseString would join them.
  if (!headerLinesValid(out->header_block, /*allow_folding=*/false)) return bad;
  out->headers.parseString(out->header_block);

  bool has_te = false, chunked_last = false, other_coding = false;
  int chunked_count = 0;
  // chunked_last reflects only the final token; chunked_count catches chunked named more than
  // once.
  forEachToken(out->headers, "transfer-encoding", [&](std::string_view token) {
    has_te = true;
    chunked_last = equalsIgnoreAsciiCase(token, "chunked");
    if (chunked_last)
      ++chunked_count;
    else
      other_coding = true;
  });
  // A Transfer-Encoding field whose values hold only empty tokens is bad.
  if (!has_te && out->headers.findFirstField("transfer-encoding")) return bad;
  bool has_cl = false;
  uint64_t cl = 0;
  if (!contentLength(out->headers, &has_cl, &cl)) return bad;
  if (has_te) {
    // A Transfer-Encoding is accepted only as a single chunked, placed last, with no
    // Content-Length, and not on HTTP/1.0. "gzip, chunked" and "chunked, chunked" both fail.
    if (has_cl || !chunked_last || chunked_count != 1 || other_coding || out->version_minor == 0)
      return bad;
    out->framing = BodyFraming::kChunked;
  } else if (has_cl && cl > 0) {
    out->framing = BodyFraming::kLength;
    out->content_length = cl;
  } else {
    out->framing = BodyFraming::kNone;
  }

  bool upgrade_token = false;
  connectionTokens(out->headers, out->version_minor, &out->connection_close, &upgrade_token);
  // An upgrade needs both the Connection token and an Upgrade field.
  out->upgrade = upgrade_token && out->headers.findFirstField("upgrade") != nullptr;
  const HeaderBlock::Field* expect = out->headers.findFirstField("expect");
  out->expect_continue = expect && out->version_minor >= 1 &&
                         equalsIgnoreAsciiCase(trimmed(expect->value), "100-continue");
  return r;
}

HeadParse parseResponseHead(std::string_view data, const HttpLimits& limits,
                            std::string_view request_method, ResponseHead* out) {
  HeadParse r = splitHead(data, limits, &out->status_line, &out->header_block);
  // For responses, overruns of the limits are reported as kBad rather than as the limit statuses.
  if (r.status == HeadStatus::kLineTooLong || r.status == HeadStatus::kHeadTooLarge)
    return {HeadStatus::kBad, 0};
  if (r.status != HeadStatus::kComplete) return r;
  const HeadParse bad{HeadStatus::kBad, 0};

  std::string_view line =
      stripCr(std::string_view(out->status_line).substr(0, out->status_line.size() - 1));
  // "HTTP/1.1 200" is 12 bytes: the version, a space at 8, and three digits at 9 to 11, followed
  // by a space or the end.
  if (line.size() < 12 || line[8] != ' ') return bad;
  if (!parseVersion(line.substr(0, 8), &out->version_minor)) return bad;
  std::string_view code = line.substr(9, 3);
  for (char c : code)
    if (c < '0' || c > '9') return bad;
  if (line.size() > 12 && line[12] != ' ') return bad;
  out->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // Codes 000 to 099 are rejected; 100 to 999 pass.
  if (out->status < 100) return bad;

  if (!headerLinesValid(out->header_block, /*allow_folding=*/true)) return bad;
  out->headers.parseString(out->header_block);

  bool has_te = false, chunked_last = false;
  forEachToken(out->headers, "transfer-encoding", [&](std::string_view token) {
    has_te = true;
    chunked_last = equalsIgnoreAsciiCase(token, "chunked");
  });
  bool has_cl = false;
  uint64_t cl = 0;
  // A failed contentLength is acted on only in the branch where a length was found and the
  // response has a body.
  bool cl_ok = contentLength(out->headers, &has_cl, &cl);
  bool upgrade = false;
  connectionTokens(out->headers, out->version_minor, &out->connection_close, &upgrade);

  // No body for 1xx, 204, 304, any answer to HEAD, or 2xx to CONNECT, whatever the headers say.
  const bool no_body = out->status < 200 || out->status == 204 || out->status == 304 ||
                       equalsIgnoreAsciiCase(request_method, "HEAD") ||
                       (equalsIgnoreAsciiCase(request_method, "CONNECT") && out->status < 300);
  if (no_body) {
    out->framing = BodyFraming::kNone;
  } else if (has_te) {
    if (has_cl) return bad;
    // A Transfer-Encoding whose last coding is not chunked is read until the close.
    out->framing = chunked_last ? BodyFraming::kChunked : BodyFraming::kUntilClose;
  } else if (has_cl) {
    if (!cl_ok) return bad;
    out->framing = cl > 0 ? BodyFraming::kLength : BodyFraming::kNone;
    out->content_length = cl;
  } else {
    out->framing = BodyFraming::kUntilClose;
  }
  // A body that ends with the close also marks the connection as closing.
  if (out->framing == BodyFraming::kUntilClose) out->connection_close = true;
  return r;
}

std::string_view ResponseHead::reason() const {
  std::string_view line = status_line;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The reason phrase begins after "HTTP/1.1 200 ", which is 13 bytes; a line of 13 bytes or fewer
  // gives an empty reason.
  return line.size() > 13 ? line.substr(13) : std::string_view();
}

}  // namespace veltrisko::net
