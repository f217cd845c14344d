/*
 * Implements a page-facing XML-HTTP request object on top of httpFetch. invoke, get and set
 * dispatch the page's method calls and property accesses by name. open resets the state and moves
 * to readyState 1. send builds the request and fetches it either inline or on a detached worker
 * thread whose answer is posted back. finish stores the answer and steps readyState through 2, 3
 * and 4, calling the page handler at each step, while a generation counter bumped by open and
 * abort makes finish drop answers to earlier requests.
 */
#include "bridge/xml_http_request.h"

#include <thread>
#include <utility>

#include "base/text.h"

namespace veltrisko::bridge {
namespace {

class XmlHttpRequest : public BridgeObject, public std::enable_shared_from_this<XmlHttpRequest> {
 public:
  XmlHttpRequest(std::function<void(std::function<void()>)> post, HttpClientOptions options)
      : post_(std::move(post)), options_(std::move(options)) {}

  // Returns false only for names it does not know. Argument errors still return true, with
  // kBadParams as the result.
  bool invoke(std::u16string_view name, const std::vector<Variant>& args,
              BridgeResult& result) override {
    if (name == u"open") return open(args, result);
    if (name == u"setRequestHeader") return setRequestHeader(args, result);
    if (name == u"send") return send(args, result);
    if (name == u"abort") {
      // Bumping the generation makes finish ignore any answer still in flight. abort does not call
      // the handler.
      ++generation_;
      ready_state_ = 0;
      sent_ = false;
      return true;
    }
    if (name == u"getResponseHeader") {
      std::vector<std::u16string> s;
      if (!getStringArgs(args, 1, s)) {
        setStringResult(result, kBadParams);
        return true;
      }
      // Headers are readable only once the request is done (state 4); before that the result is an
      // empty string.
      const std::string* value = ready_state_ == 4 ? response_.header(utf16ToUtf8(s[0])) : nullptr;
      setStringResultUtf8(result, value ? *value : std::string());
      return true;
    }
    if (name == u"getAllResponseHeaders") {
      std::string all;
      if (ready_state_ == 4)
        for (const HttpHeader& h : response_.headers.fields()) all += h.name + ": " + h.value + "\r\n";
      setStringResultUtf8(result, all);
      return true;
    }
    return false;
  }

  bool get(std::u16string_view name, BridgeResult& result) override {
    if (name == u"readyState") {
      setStringResultUtf8(result, std::to_string(ready_state_));
    } else if (name == u"status") {
      setStringResultUtf8(result, std::to_string(ready_state_ == 4 ? status_ : 0));
    } else if (name == u"statusText") {
      setStringResultUtf8(result, ready_state_ == 4 ? response_.reason : std::string());
    } else if (name == u"responseText") {
      // The body is stored before state 2 is entered, so it is visible from state 3 on.
      setStringResultUtf8(result, ready_state_ >= 3 ? response_.body : std::string());
    } else if (name == u"onreadystatechange") {
      result.clear();
    } else {
      return false;
    }
    return true;
  }

  bool set(std::u16string_view name, const Variant& value) override {
    if (name != u"onreadystatechange") return false;
    if (value.isFunction()) {
      handler_ = value.function();
    } else if (value.isNull() || value.isUndefined()) {
      handler_.reset();
    } else {
      return false;
    }
    return true;
  }

 private:
  bool open(const std::vector<Variant>& args, BridgeResult& result) {
    if (args.size() < 2 || args.size() > 5 || !args[0].isString() || !args[1].isString()) {
      setStringResult(result, kBadParams);
      return true;
    }
    ++generation_;
    method_ = asciiUpperAscii(utf16ToUtf8(args[0].string()));
    url_ = utf16ToUtf8(args[1].string());
    // Only an explicit boolean false as the third argument makes the request synchronous; a
    // missing or non-boolean value keeps it asynchronous.
    async_ = args.size() < 3 || !args[2].isBool() || args[2].boolean();
    headers_.clear();
    response_ = HttpResponse{};
    status_ = 0;
    sent_ = false;
    changeState(1, generation_);
    return true;
  }

  bool setRequestHeader(const std::vector<Variant>& args, BridgeResult& result) {
    std::vector<std::u16string> s;
    // Headers may be added only after open and before send. A repeated name is appended again
    // rather than replacing the earlier one.
    if (!getStringArgs(args, 2, s) || ready_state_ != 1 || sent_) {
      setStringResult(result, kBadParams);
      return true;
    }
    headers_.push_back({utf16ToUtf8(s[0]), utf16ToUtf8(s[1])});
    return true;
  }

  bool send(const std::vector<Variant>& args, BridgeResult& result) {
    if (args.size() > 1 ||
        (args.size() == 1 && !args[0].isString() && !args[0].isNull() && !args[0].isUndefined())) {
      setStringResult(result, kBadParams);
      return true;
    }
    if (ready_state_ != 1 || sent_) {
      setStringResult(result, kBadParams);
      return true;
    }
    HttpRequest request;
    request.method = method_;
    request.url = url_;
    request.headers = headers_;
    if (args.size() == 1 && args[0].isString()) request.body = utf16ToUtf8(args[0].string());
    sent_ = true;
    const uint64_t generation = generation_;

    // Without a post hook there is no way back to the UI thread, so the transfer runs inline and
    // blocks as a synchronous one does.
    if (!async_ || !post_) {
      HttpResponse response;
      Status st = httpFetch(request, options_, response);
      finish(std::move(response), st.isOk(), generation);
      return true;
    }
    // The worker holds a shared pointer to the object, so the object stays alive until the posted
    // finish has run, even if the page drops it.
    std::shared_ptr<XmlHttpRequest> self = shared_from_this();
    std::thread([self, request = std::move(request), options = options_, post = post_,
                 generation]() mutable {
      // Called on: request worker thread.
      auto response = std::make_shared<HttpResponse>();
      bool ok = httpFetch(request, options, *response).isOk();
      // The response sits behind a shared pointer so that the posted lambda stays copyable, as
      // std::function needs, while finish can still move the response out.
      post([self = std::move(self), response, ok, generation]() mutable {
        self->finish(std::move(*response), ok, generation);
      });
    }).detach();
    return true;
  }

  static std::string asciiUpperAscii(std::string s) {
    for (char& c : s) c = asciiUpper(c);
    return s;
  }

  // Stores the answer and walks the states up to 4, unless the page opened or
  // aborted the object meanwhile.
  void finish(HttpResponse response, bool ok, uint64_t generation) {
    // A failed transfer leaves status 0 and an empty response, yet still walks through to state 4.
    if (generation != generation_) return;
    status_ = ok ? response.status : 0;
    response_ = ok ? std::move(response) : HttpResponse{};
    for (int state : {2, 3, 4}) {
      // This is checked again before every step because the handler run by the previous
      // changeState may itself have called open or abort.
      if (generation != generation_) return;
      changeState(state, generation);
    }
  }

  void changeState(int state, uint64_t generation) {
    ready_state_ = state;
    // The handler is copied first, so a page that replaces onreadystatechange inside the call does
    // not free the function while it runs.
    std::shared_ptr<ScriptFunction> handler = handler_;
    if (handler && generation == generation_) handler->call({});
  }

  std::function<void(std::function<void()>)> post_;
  HttpClientOptions options_;
  std::shared_ptr<ScriptFunction> handler_;
  std::string method_;
  std::string url_;
  bool async_ = true;
  bool sent_ = false;
  std::vector<HttpHeader> headers_;
  int ready_state_ = 0;
  int status_ = 0;
  HttpResponse response_;
  // Bumped by open and abort. send captures its value so that finish can tell a stale answer
  // apart.
  uint64_t generation_ = 0;
};

}  // namespace

std::shared_ptr<BridgeObject> makeXmlHttpRequest(
    std::function<void(std::function<void()>)> post_to_ui_thread, HttpClientOptions options) {
  return std::make_shared<XmlHttpRequest>(std::move(post_to_ui_thread), std::move(options));
}

}  // namespace veltrisko::bridge
