/*
 * Converts bridge call bodies between JSON text and lists of Variant arguments, reading with
 * json-glib and writing the reverse form as hand-built strings. decodeCall and decodeArgs first
 * parse the text into a tree that a ParserPtr keeps alive. decodeArray then walks the argument
 * list, and decodeOne turns each tagged object into a Variant, resolving function and object ids
 * through the caller's callbacks. The first bad element ends decoding with an invalidArgument
 * status. encodeArgs, encodeResult and encodeFailure write the same tagged shapes, spelling
 * non-finite doubles as strings so that the output stays valid JSON.
 */
#include "ui/bridge_wire.h"

#include <json-glib/json-glib.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/text.h"

namespace veltrisko::ui {
namespace {

using bridge::CallArgs;
using bridge::Variant;

// Lets unique_ptr drop the parser's GObject reference. Nodes from json_parser_get_root belong to
// the parser, so they must not be used after the ParserPtr goes.
struct ParserDeleter {
  void operator()(JsonParser* p) const { g_object_unref(p); }
};
using ParserPtr = std::unique_ptr<JsonParser, ParserDeleter>;

// Returns the parser rather than its root so that the tree stays alive while callers walk it.
// Malformed text gives invalidArgument with the GLib message, or "unreadable" when GLib set none.
Result<ParserPtr> parse(std::string_view json) {
  ParserPtr parser(json_parser_new());
  GError* error = nullptr;
  // The explicit length means the view need not be null-terminated.
  if (!json_parser_load_from_data(parser.get(), json.data(), static_cast<gssize>(json.size()),
                                  &error)) {
    std::string why = error != nullptr ? error->message : "unreadable";
    // The message has already been copied into why, so the error can be freed before returning.
    g_clear_error(&error);
    return Status::invalidArgument("bridge call: " + why);
  }
  return parser;
}

// Gives an empty string when the member is absent, is not a scalar, or is not a string. A missing
// tag then matches no form and ends in decodeOne's unknown-form error.
std::string memberText(JsonObject* o, const char* name) {
  JsonNode* n = json_object_get_member(o, name);
  if (n == nullptr || JSON_NODE_TYPE(n) != JSON_NODE_VALUE ||
      json_node_get_value_type(n) != G_TYPE_STRING)
    return {};
  return json_node_get_string(n);
}

// Each argument must be an object with a tag t and, for most tags, a value v. A known tag whose v
// has the wrong JSON type falls through to the final error, so {"t":"s","v":5} is refused.
Result<Variant> decodeOne(JsonNode* node, const FunctionFactory& functions,
                          const ObjectLookup& objects) {
  if (node == nullptr || JSON_NODE_TYPE(node) != JSON_NODE_OBJECT)
    return Status::invalidArgument("bridge call: argument is not an object");
  JsonObject* o = json_node_get_object(node);
  const std::string tag = memberText(o, "t");
  JsonNode* v = json_object_get_member(o, "v");
  // json-glib stores JSON integers as G_TYPE_INT64 and fractions as G_TYPE_DOUBLE, so this checks
  // the stored scalar type as well as presence.
  auto isValue = [&](GType type) {
    return v != nullptr && JSON_NODE_TYPE(v) == JSON_NODE_VALUE &&
           json_node_get_value_type(v) == type;
  };
  if (tag == "s" && isValue(G_TYPE_STRING)) return Variant(utf8ToUtf16(json_node_get_string(v)));
  if (tag == "i" && isValue(G_TYPE_INT64)) {
    int64_t i = json_node_get_int(v);
    // Integers outside the int32 range become doubles instead of being truncated. For example,
    // 3000000000 decodes as the double 3e9, while -2147483648 still fits and stays int32.
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
      return Variant(static_cast<double>(i));
    return Variant(static_cast<int32_t>(i));
  }
  // A whole number written without a fraction parses as INT64, so "d" accepts that form as well.
  // The string forms carry the non-finite values that number() writes.
  if (tag == "d") {
    if (isValue(G_TYPE_DOUBLE)) return Variant(json_node_get_double(v));
    if (isValue(G_TYPE_INT64)) return Variant(static_cast<double>(json_node_get_int(v)));
    if (isValue(G_TYPE_STRING)) {
      std::string s = json_node_get_string(v);
      if (s == "Infinity") return Variant(std::numeric_limits<double>::infinity());
      if (s == "-Infinity") return Variant(-std::numeric_limits<double>::infinity());
      // Any other string, including "NaN", becomes NaN.
      return Variant(std::numeric_limits<double>::quiet_NaN());
    }
  }
  if (tag == "b" && isValue(G_TYPE_BOOLEAN)) return Variant(json_node_get_boolean(v) != FALSE);
  // null and undefined carry no value; a v member, if present, is ignored.
  if (tag == "n") return Variant(Variant::Value(bridge::Null{}));
  if (tag == "u") return Variant(Variant::Value(bridge::Undefined{}));
  if (tag == "f" && isValue(G_TYPE_INT64)) {
    // With no factory, or a factory that returns null, the function arrives as undefined and the
    // call does not fail.
    auto fn = functions ? functions(json_node_get_int(v)) : nullptr;
    if (fn == nullptr) return Variant(Variant::Value(bridge::Undefined{}));
    return Variant(Variant::Value(std::move(fn)));
  }
  if (tag == "o" && isValue(G_TYPE_INT64)) {
    // An id the lookup does not know decodes as undefined, and so does every id when no lookup is
    // given.
    auto obj = objects ? objects(json_node_get_int(v)) : nullptr;
    if (obj == nullptr) return Variant(Variant::Value(bridge::Undefined{}));
    return Variant(Variant::Value(std::move(obj)));
  }
  // Reached both by unknown tags and by known tags whose v is missing or of the wrong type.
  return Status::invalidArgument("bridge call: unknown argument form '" + tag + "'");
}

// Stops at the first bad element and returns its status, so a partly decoded list never comes
// back. An empty array gives an empty CallArgs.
Result<CallArgs> decodeArray(JsonNode* node, const FunctionFactory& functions,
                             const ObjectLookup& objects) {
  if (node == nullptr || JSON_NODE_TYPE(node) != JSON_NODE_ARRAY)
    return Status::invalidArgument("bridge call: arguments are not a list");
  JsonArray* a = json_node_get_array(node);
  CallArgs args;
  const guint n = json_array_get_length(a);
  args.reserve(n);
  for (guint i = 0; i < n; ++i) {
    Result<Variant> v = decodeOne(json_array_get_element(a, i), functions, objects);
    if (!v) return v.status();
    args.push_back(std::move(*v));
  }
  return args;
}

// Strings travel as UTF-8 JSON string literals; jsonEscape handles quotes, backslashes and control
// characters.
std::string quoted(std::u16string_view text) { return "\"" + jsonEscape(utf16ToUtf8(text)) + "\""; }

// %.17g prints enough digits for a double to read back as the same value; for example, 0.1 prints
// as 0.10000000000000001. JSON has no literal for NaN or the infinities, so they are written as
// the quoted strings that decodeOne accepts.
std::string number(double d) {
  if (std::isnan(d)) return "\"NaN\"";
  if (std::isinf(d)) return d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  // 40 bytes holds the longest %.17g output, such as -1.2345678901234567e-308, which is 24
  // characters plus the terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

}  // namespace

// Reads a bare argument array that is not wrapped in a call object.
Result<CallArgs> decodeArgs(std::string_view json_array, const FunctionFactory& functions,
                            const ObjectLookup& objects) {
  Result<ParserPtr> parser = parse(json_array);
  if (!parser) return parser.status();
  return decodeArray(json_parser_get_root(parser->get()), functions, objects);
}

// Flags are optional: a missing or non-integer f leaves flags at 0. The value is narrowed to 16
// bits, so 65537 becomes 1. The a member is required; when it is missing, decodeArray reports it
// as not a list.
Result<WireCall> decodeCall(std::string_view json, const FunctionFactory& functions,
                            const ObjectLookup& objects) {
  Result<ParserPtr> parser = parse(json);
  if (!parser) return parser.status();
  JsonNode* root = json_parser_get_root(parser->get());
  // A null root, or a root that is not an object (such as a bare array), is refused here.
  if (root == nullptr || JSON_NODE_TYPE(root) != JSON_NODE_OBJECT)
    return Status::invalidArgument("bridge call: not an object");
  JsonObject* o = json_node_get_object(root);
  WireCall call;
  JsonNode* f = json_object_get_member(o, "f");
  if (f != nullptr && JSON_NODE_TYPE(f) == JSON_NODE_VALUE &&
      json_node_get_value_type(f) == G_TYPE_INT64)
    call.flags = static_cast<uint16_t>(json_node_get_int(f));
  Result<CallArgs> args = decodeArray(json_object_get_member(o, "a"), functions, objects);
  if (!args) return args.status();
  call.args = std::move(*args);
  return call;
}

// Writes the same tagged form that decodeOne reads. Functions and undefined values become
// {"t":"u"}. An object goes by id only when object_id is given and returns a nonzero id for it;
// otherwise it also becomes undefined.
std::string encodeArgs(const CallArgs& args,
                       const std::function<int64_t(const bridge::BridgeObject&)>& object_id) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ",";
    const Variant& v = args[i];
    if (v.isString()) {
      out += "{\"t\":\"s\",\"v\":" + quoted(v.string()) + "}";
    } else if (v.isInt32()) {
      out += "{\"t\":\"i\",\"v\":" + std::to_string(v.int32()) + "}";
    } else if (v.isDouble()) {
      out += "{\"t\":\"d\",\"v\":" + number(v.number()) + "}";
    } else if (v.isBool()) {
      out += std::string("{\"t\":\"b\",\"v\":") + (v.boolean() ? "true" : "false") + "}";
    } else if (v.isNull()) {
      out += "{\"t\":\"n\"}";
    } else if (v.isObject() && v.object() && object_id && object_id(*v.object()) != 0) {
      out += "{\"t\":\"o\",\"v\":" + std::to_string(object_id(*v.object())) + "}";
    } else {
      out += "{\"t\":\"u\"}";
    }
  }
  return out + "]";
}

// kText sends its text. kObject sends object_id only when an object is present and the id is
// nonzero. Every other case, kEmpty included, yields the empty reply {"k":"e"}.
std::string encodeResult(const bridge::BridgeResult& result, int64_t object_id) {
  switch (result.kind) {
    case bridge::BridgeResult::Kind::kText:
      return "{\"k\":\"t\",\"v\":" + quoted(result.text) + "}";
    case bridge::BridgeResult::Kind::kObject:
      if (result.object != nullptr && object_id != 0)
        return "{\"k\":\"o\",\"v\":" + std::to_string(object_id) + "}";
      return "{\"k\":\"e\"}";
    case bridge::BridgeResult::Kind::kEmpty:
      break;
  }
  // Also covers kind values outside the listed enumerators.
  return "{\"k\":\"e\"}";
}

// hresult is written as an unsigned decimal number, and the message is escaped into a JSON string.
std::string encodeFailure(uint32_t hresult, std::string_view message) {
  return "{\"k\":\"x\",\"hr\":" + std::to_string(hresult) + ",\"m\":\"" + jsonEscape(message) +
         "\"}";
}

}  // namespace veltrisko::ui
