#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrisko {

// Object types.
inline constexpr int kPFObjectTunnel = 101;        // CONNECT request: stream 0 holds the host
inline constexpr int kPFObjectOther = 103;         // any other protocol object
inline constexpr int kPFObjectHttpRequest = 200;   // HTTP request
inline constexpr int kPFObjectHttpResponse = 201;  // HTTP response

// Stream indexes of HTTP objects.
inline constexpr int kPFStreamStatus = 0;  // request or status line, CR LF included
inline constexpr int kPFStreamHeader = 1;  // header block, empty line included
inline constexpr int kPFStreamBody = 2;    // body as far as it has arrived, chunking removed

// PFStream: a growable byte stream with one position, like a file.
// Not synchronised: one thread at a time.
class PFStream {
 public:
  // Size in bytes.
  uint64_t size() const { return data_.size(); }
  // Moves the position to `offset` from the start (clamped to the size) and
  // returns the new position. seek(0) is "seek to start".
  uint64_t seek(uint64_t offset);
  uint64_t position() const { return pos_; }
  // Copies up to `len` bytes from the position on; returns how many.
  uint32_t read(void* buffer, uint32_t len);
  // Writes `len` bytes at the position (overwriting, then growing); returns `len`.
  uint32_t write(const void* buffer, uint32_t len);
  uint32_t write(std::string_view bytes) {
    return write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  // Cuts the stream at the position (truncate before writing: seek(0), truncate()).
  void truncate() { data_.resize(pos_); }
  // Replaces the whole content and leaves the position at its end.
  void assign(std::string_view bytes);

  // The content as one view, without moving the position.
  std::string_view view() const { return data_; }

 private:
  std::string data_;
  uint64_t pos_ = 0;
};

// PFObject: a protocol object with a type and a fixed number of streams.
//
// Objects the layer presents to the handler belong to the layer and live for
// the duration of the call; objects made with PFObject_create belong to their
// creator, who releases them with free() (pf_postObject copies what it sends).
class PFObject {
 public:
  PFObject(int type, int streams);

  int type() const { return type_; }
  int streamCount() const { return static_cast<int>(streams_.size()); }
  // The stream at `index`, or nullptr when the object has no such stream.
  PFStream* getStream(int index);
  const PFStream* getStream(int index) const;

  // A deep copy.
  std::unique_ptr<PFObject> clone() const;
  // Release: destroys an object made with PFObject_create.
  void free() { delete this; }

 private:
  int type_;
  std::vector<PFStream> streams_;
};

// Creates an object of `type` with `streams` empty streams (at most 16), or
// nullptr when the arguments make no object.
PFObject* PFObject_create(int type, int streams);

// Owning pointer for objects made with PFObject_create.
using PFObjectPtr = std::unique_ptr<PFObject>;

}  // namespace veltrisko
