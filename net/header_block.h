#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrisko::net {

struct HeaderField {
  std::string name;
  std::string value;
};

// HeaderBlock: an HTTP header block as a list of fields: the one header
// grammar of this program, for the proxy's objects (where it is PFHeader, the
// bytes of an object's stream 1) and for the download client's answers.
//
// Parsing: lines end at LF (a CR just before it is dropped); parsing stops at
// the first empty line; a line that begins with a space or a tab continues the
// value of the field before it, joined with CR LF (the line is kept whole, so
// writing the field back reproduces the folded form); any other line is a
// field whose name is the text before the first colon and whose value is the
// text after it without leading spaces or tabs. A line with no colon, and a
// continuation line before the first field, are not fields and are skipped.
//
// Writing: name, ": ", value, CR LF per field, then CR LF.
//
// Names are looked up without regard to ASCII letter case; the first field of
// a name wins. Not synchronised: one thread at a time.
class HeaderBlock {
 public:
  using Field = HeaderField;

  HeaderBlock() = default;

  // Replaces the fields with those of `text`. Always succeeds: bytes that are
  // not a field are skipped, as above.
  bool parseString(std::string_view text);
  std::string toString() const;

  // The first field named `name` (any letter case), or nullptr.
  const Field* findFirstField(std::string_view name) const;
  // Every value of the fields named `name`, in order.
  std::vector<std::string_view> findAllValues(std::string_view name) const;

  void addField(std::string name, std::string value);
  // Removes every field named `name`; returns how many went.
  size_t removeFields(std::string_view name);
  void clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace veltrisko::net
