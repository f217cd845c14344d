/*
 * Turns a captured HTTP object into the texts the filter reads: its parsed header block, a request
 * URL rebuilt from the Host field and the request line, one header value, and its total size.
 * Streams are read by index, and streamBytes yields an empty view for a missing stream.
 */
#include "filter/request_inspection.h"

namespace veltrisko {
namespace {

std::string_view streamBytes(PFObject* object, int index) {
  const PFStream* stream = object->getStream(index);
  return stream ? stream->view() : std::string_view();
}

}  // namespace

PFHeader parseObjectHeader(PFObject* object) {
  PFHeader header;
  if (object) header.parseString(streamBytes(object, kPFStreamHeader));
  return header;
}

std::string buildRequestUrl(PFObject* object) {
  if (!object || object->type() != kPFObjectHttpRequest) return {};
  // Parses the header block here; callers already holding it use the other overload instead.
  return buildRequestUrl(object, parseObjectHeader(object));
}

std::string buildRequestUrl(PFObject* object, const PFHeader& header) {
  std::string url;
  if (!object || object->type() != kPFObjectHttpRequest) return url;
  if (const PFHeader::Field* host = header.findFirstField("Host")) url = "http://" + host->value;

  std::string_view line = streamBytes(object, kPFStreamStatus);
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return url;
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return url;
  std::string_view target = line.substr(first + 1, second - first - 1);
  if (target.starts_with("http://")) url.clear();
  url += target;
  return url;
}

std::string firstHeaderValue(PFObject* object, std::string_view name) {
  PFHeader header = parseObjectHeader(object);
  const PFHeader::Field* field = header.findFirstField(name);
  return field ? field->value : std::string();
}

uint64_t objectSize(PFObject* object) {
  uint64_t size = 0;
  for (int index : {kPFStreamStatus, kPFStreamHeader, kPFStreamBody}) {
    if (const PFStream* stream = object->getStream(index)) size += stream->size();
  }
  return size;
}

}  // namespace veltrisko
