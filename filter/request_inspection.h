#pragma once

#include <string>
#include <string_view>

#include "netfilter/pf_header.h"
#include "netfilter/pf_object.h"

namespace veltrisko {

// The reply that stands in for the server's answer to a blocked request:
// status line, one header field, the empty line, no body.
inline constexpr std::string_view kNoContentStatusLine = "HTTP/1.1 204 No Content\r\n";
inline constexpr std::string_view kNoContentReply =
    "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

// The URL of a request object (type 200), not yet lower-cased: "http://" and
// the Host value followed by the request target, or the target alone when it
// already begins with "http://". HTTPS requests get "http://" too. Empty for
// any other object type; without a Host field only the target; without a
// target (a request line with fewer than two spaces) "http://" and the host,
// or empty.
std::string buildRequestUrl(PFObject* object);
// The same with the object's header block already parsed.
std::string buildRequestUrl(PFObject* object, const PFHeader& header);

// The value of the first header field named `name` (any letter case) of the
// object's header block (stream 1), or an empty text.
std::string firstHeaderValue(PFObject* object, std::string_view name);

// The header block of an object (stream 1), parsed; empty when there is none.
PFHeader parseObjectHeader(PFObject* object);

// Sum of the sizes of the object's status-line, header and body streams.
uint64_t objectSize(PFObject* object);

}  // namespace veltrisko
