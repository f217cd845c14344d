#pragma once

// The wire form of window.external calls between the injected page script
// and the host: JSON in both directions.
//
// A call:   {"f": flags, "a": [arg, ...]}
// An arg:   {"t":"s","v":"text"} | {"t":"i","v":7} | {"t":"d","v":1.5 or "NaN"} |
//           {"t":"b","v":true} | {"t":"n"} | {"t":"u"} | {"t":"f","v":id} | {"t":"o","v":id}
// A reply:  {"k":"e"} nothing | {"k":"t","v":"text"} | {"k":"o","v":id} |
//           {"k":"x","hr":code,"m":"why"} a failed call (the page throws)
//
// No GTK here: the codec is plain GLib JSON and runs in unit tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "bridge/bridge_types.h"

namespace veltrisko::ui {

struct WireCall {
  uint16_t flags = 0;
  bridge::CallArgs args;
};

// Makes the native stand-in of page function `id`.
using FunctionFactory = std::function<std::shared_ptr<bridge::ScriptFunction>(int64_t id)>;
// Finds an object handed out earlier; null when unknown.
using ObjectLookup = std::function<std::shared_ptr<bridge::BridgeObject>(int64_t id)>;

// Decodes one argument list ("a" of a call). A malformed body is an error.
Result<bridge::CallArgs> decodeArgs(std::string_view json_array, const FunctionFactory& functions,
                                    const ObjectLookup& objects);
Result<WireCall> decodeCall(std::string_view json, const FunctionFactory& functions,
                            const ObjectLookup& objects);

// Encodes values for a call of a page function (the same argument form).
// Functions and objects cannot travel back this way and become undefined,
// except objects whose id `object_id` gives (0 = unknown).
std::string encodeArgs(const bridge::CallArgs& args,
                       const std::function<int64_t(const bridge::BridgeObject&)>& object_id);

std::string encodeResult(const bridge::BridgeResult& result, int64_t object_id);
std::string encodeFailure(uint32_t hresult, std::string_view message);

}  // namespace veltrisko::ui
