/*
 * PFStream keeps its bytes in a string with a single position that seek, read and write all move.
 * PFObject pairs a type with a fixed vector of such streams. PFObject_create accepts 0 to 16
 * streams.
 */
#include "netfilter/pf_object.h"

#include <algorithm>
#include <cstring>

namespace veltrisko {

uint64_t PFStream::seek(uint64_t offset) {
  pos_ = std::min<uint64_t>(offset, data_.size());
  return pos_;
}

uint32_t PFStream::read(void* buffer, uint32_t len) {
  // pos_ never passes the size, so the subtraction is the number of bytes left. At the end it is
  // 0, and read copies nothing and returns 0.
  uint64_t n = std::min<uint64_t>(len, data_.size() - pos_);
  if (n) std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return static_cast<uint32_t>(n);
}

uint32_t PFStream::write(const void* buffer, uint32_t len) {
  // Grows only by the part past the end: writing 3 bytes at position 9 of a 25-byte stream
  // overwrites in place and leaves the size at 25.
  if (pos_ + len > data_.size()) data_.resize(pos_ + len);
  if (len) std::memcpy(data_.data() + pos_, buffer, len);
  pos_ += len;
  return len;
}

void PFStream::assign(std::string_view bytes) {
  data_.assign(bytes);
  pos_ = data_.size();
}

PFObject::PFObject(int type, int streams) : type_(type), streams_(streams) {}

PFStream* PFObject::getStream(int index) {
  if (index < 0 || index >= streamCount()) return nullptr;
  return &streams_[index];
}

const PFStream* PFObject::getStream(int index) const {
  if (index < 0 || index >= streamCount()) return nullptr;
  return &streams_[index];
}

std::unique_ptr<PFObject> PFObject::clone() const { return std::make_unique<PFObject>(*this); }

PFObject* PFObject_create(int type, int streams) {
  if (streams < 0 || streams > 16) return nullptr;
  return new PFObject(type, streams);
}

}  // namespace veltrisko
