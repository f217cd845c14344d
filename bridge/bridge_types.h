#pragma once

// Values that cross window.external between the page and native code.
//
// The page's arguments arrive typed, as the script engine hands them over:
// a string, a 32-bit whole number, any other number, a boolean, a page
// function, null or undefined. A method answers nothing (the page sees
// undefined), a text, or an object with methods of its own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltrisko::bridge {

struct Undefined {
  friend bool operator==(Undefined, Undefined) { return true; }
};
struct Null {
  friend bool operator==(Null, Null) { return true; }
};

class Variant;

// A function of the page, kept so native code can call it later (for example
// a download's completion callback). Called on: UI thread only.
class ScriptFunction {
 public:
  virtual ~ScriptFunction() = default;
  // Calls the function with the given arguments; false when the page is gone.
  virtual bool call(const std::vector<Variant>& args) = 0;
};

// An object handed to the page as a method's result (the request object of
// my_getXMLHTTPRequest). The page calls its methods and reads and writes its
// properties by name. Called on: UI thread only.
class BridgeObject;

class Variant {
 public:
  using Value = std::variant<Undefined, Null, std::u16string, int32_t, double, bool,
                             std::shared_ptr<ScriptFunction>, std::shared_ptr<BridgeObject>>;

  Variant() = default;
  Variant(Value v) : v_(std::move(v)) {}  // NOLINT
  Variant(std::u16string s) : v_(std::move(s)) {}  // NOLINT
  Variant(const char16_t* s) : v_(std::u16string(s)) {}  // NOLINT
  Variant(int32_t i) : v_(i) {}  // NOLINT
  Variant(double d) : v_(d) {}  // NOLINT
  Variant(bool b) : v_(b) {}  // NOLINT

  bool isString() const { return std::holds_alternative<std::u16string>(v_); }
  bool isInt32() const { return std::holds_alternative<int32_t>(v_); }
  bool isDouble() const { return std::holds_alternative<double>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isNull() const { return std::holds_alternative<Null>(v_); }
  bool isUndefined() const { return std::holds_alternative<Undefined>(v_); }
  bool isFunction() const { return std::holds_alternative<std::shared_ptr<ScriptFunction>>(v_); }
  bool isObject() const { return std::holds_alternative<std::shared_ptr<BridgeObject>>(v_); }

  const std::u16string& string() const { return std::get<std::u16string>(v_); }
  int32_t int32() const { return std::get<int32_t>(v_); }
  double number() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  const std::shared_ptr<ScriptFunction>& function() const {
    return std::get<std::shared_ptr<ScriptFunction>>(v_);
  }
  const std::shared_ptr<BridgeObject>& object() const {
    return std::get<std::shared_ptr<BridgeObject>>(v_);
  }
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// A method's answer: nothing, a text, or an object.
struct BridgeResult {
  enum class Kind { kEmpty, kText, kObject };
  Kind kind = Kind::kEmpty;
  std::u16string text;
  std::shared_ptr<BridgeObject> object;

  void clear() { *this = BridgeResult{}; }
};

class BridgeObject {
 public:
  virtual ~BridgeObject() = default;
  // Runs a method of the object; false when it has no such method.
  virtual bool invoke(std::u16string_view name, const std::vector<Variant>& args,
                      BridgeResult& result) = 0;
  // Reads a property; false when it has no such property.
  virtual bool get(std::u16string_view name, BridgeResult& result) = 0;
  // Writes a property (for example a handler function); false when refused.
  virtual bool set(std::u16string_view name, const Variant& value) = 0;
};

// The arguments of one call, in page order (the page's first argument first).
using CallArgs = std::vector<Variant>;

// One method of the table. It runs to its end on the UI thread; it may throw,
// and the dispatcher then reports the call as not handled.
using BridgeMethod = std::function<void(const CallArgs& args, BridgeResult& result)>;

// DISPID -> method. Families add their methods; the dispatcher owns the names.
using MethodTable = std::map<int, BridgeMethod>;

inline constexpr char16_t kBadParams[] = u"bad params";

// Exactly N arguments, each a string; false otherwise (the caller then answers
// "bad params").
bool getStringArgs(const CallArgs& args, size_t count, std::vector<std::u16string>& out);

void setStringResult(BridgeResult& result, std::u16string_view text);
void setStringResultUtf8(BridgeResult& result, std::string_view utf8);
void setBoolResult(BridgeResult& result, bool flag);

}  // namespace veltrisko::bridge
