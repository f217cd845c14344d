// Base64 on any text: decoding never fails and never gives more than three
// bytes for four letters of the alphabet, and what is encoded decodes back to
// the same bytes, also with the page's blanks and line breaks in between.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/base64.h"

using namespace veltrisko;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes as UTF-16 code units (the page's text), and as bytes to encode.
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(char16_t(data[i] | data[i + 1] << 8));
  std::string decoded = base64Decode(text);
  size_t letters = 0;
  for (char16_t c : text) {
    if (c == u'\0') break;
    if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
        c == u'+' || c == u'/')
      ++letters;
  }
  if (decoded.size() != letters / 4 * 3 + (letters % 4 == 0 ? 0 : letters % 4 - 1)) abort();

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string encoded = base64Encode(bytes);
  if (encoded.size() != (size + 2) / 3 * 4) abort();
  std::u16string wide(encoded.begin(), encoded.end());
  if (base64Decode(wide) != bytes) abort();
  std::u16string spaced;
  for (size_t i = 0; i < wide.size(); ++i) {
    spaced += wide[i];
    if (i % 7 == 3) spaced += u"\r\n ";
  }
  if (base64Decode(spaced) != bytes) abort();
  return 0;
}
