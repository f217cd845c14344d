/*
 * Implements HeaderBlock's line grammar and its writer over an ordered vector of fields. Lookup
 * and removal compare names ASCII case-insensitively and keep the order of the remaining fields.
 */
#include "net/header_block.h"

#include "base/text.h"

namespace veltrisko::net {

bool HeaderBlock::parseString(std::string_view text) {
  // Old fields go first, so a parse replaces the block rather than adding to it.
  fields_.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    // Text without a final LF still yields its last line.
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (!fields_.empty()) {
        std::string& value = fields_.back().value;
        // The fold line keeps its leading blanks, so toString writes the folded form back
        // unchanged.
        value.append("\r\n");
        value.append(line);
      }
      continue;
    }
    size_t colon = line.find(':');
    // Lines with no colon are dropped without a trace.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    size_t skip = value.find_first_not_of(" \t");
    value = skip == std::string_view::npos ? std::string_view() : value.substr(skip);
    fields_.push_back(Field{std::string(line.substr(0, colon)), std::string(value)});
  }
  return true;
}

std::string HeaderBlock::toString() const {
  std::string out;
  // Two bytes for the closing CR LF, and four per field for ": " and CR LF. "A: 1\r\n\r\n"
  // reserves 1 + 1 + 4 + 2 = 8.
  size_t total = 2;
  for (const Field& f : fields_) total += f.name.size() + f.value.size() + 4;
  out.reserve(total);
  for (const Field& f : fields_) {
    out.append(f.name);
    out.append(": ");
    out.append(f.value);
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

const HeaderBlock::Field* HeaderBlock::findFirstField(std::string_view name) const {
  for (const Field& f : fields_)
    if (equalsIgnoreAsciiCase(f.name, name)) return &f;
  return nullptr;
}

std::vector<std::string_view> HeaderBlock::findAllValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_)
    if (equalsIgnoreAsciiCase(f.name, name)) out.push_back(f.value);
  return out;
}

void HeaderBlock::addField(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

size_t HeaderBlock::removeFields(std::string_view name) {
  size_t before = fields_.size();
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreAsciiCase(f.name, name); });
  return before - fields_.size();
}

}  // namespace veltrisko::net
