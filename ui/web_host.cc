/*
 * Hosts the program's pages in a WebKitGTK view, serves them from compiled-in GResources under the
 * res scheme, and carries window.external traffic between page script and native code. Requests
 * whose path starts with /__ are bridge traffic: named method calls go through the dispatcher,
 * host operations move, resize or open links, and object operations reach earlier results by id.
 * Native code calls into the page through evaluateInPage, which spins the main loop until the page
 * answers or a timer fires. A generation counter and the objects_ table, bumped and cleared on
 * each committed load, tie functions and objects to the document that made them. Callbacks into
 * the page that cannot run yet wait in deferred_ until drainDeferred runs them.
 */
#include "ui/web_host.h"

#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "base/text.h"
#include "ui/bridge_wire.h"
#include "ui/key_filter.h"

// Registers the generated resource bundle that holds the pages and the host script;
// ensureResources calls it at most once.
extern "C" void veltrisko_register_resource(void);

namespace veltrisko::ui {
namespace {

constexpr char kPagesRoot[] = "/veltrisko/pages";
constexpr char kHostScript[] = "/veltrisko/host/external.js";
// Each bridge prefix ends in a slash that is part of the match. sizeof(prefix) - 1 is its length
// without the terminator, which is used to strip it from the path.
constexpr char kBridgePrefix[] = "/__bridge__/";
constexpr char kHostPrefix[] = "/__host__/";
constexpr char kObjectPrefix[] = "/__object__/";

// The pages run the program's own scripts and nothing else: no inline
// script, no eval, no other origin; text from a server can never become code
// that reaches window.external.
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The res scheme is registered once per process, on the default context, and
// reaches the one host through this pointer.
WebHost* g_host = nullptr;

// Keeps the bundle from being registered twice when a host is built after an earlier one was
// destroyed.
void ensureResources() {
  static bool registered = false;
  if (!registered) {
    veltrisko_register_resource();
    registered = true;
  }
}

// substr clamps to the length of s, so a string shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Picks the content type by extension, ignoring letter case; the first matching entry wins, and
// unknown extensions get application/octet-stream. The returned pointers are static literals.
const char* contentTypeFor(std::string_view path) {
  struct Type {
    std::string_view ext;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "application/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".woff", "font/woff"},
      {".eot", "application/vnd.ms-fontobject"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Type& t : kTypes)
    if (endsWithIgnoreAsciiCase(path, t.ext)) return t.type;
  return "application/octet-stream";
}

// Sends bytes as the whole body with the given status and type. Every response carries
// Cache-Control: no-store, and policy, when given, becomes the Content-Security-Policy header. The
// references to the stream and response are dropped after finishing, while the caller keeps and
// releases its own reference to bytes.
void respond(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* bytes,
             const char* policy = nullptr) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // A null reason phrase leaves the phrase to be chosen from the status code.
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (policy != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", policy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Wraps the string in GBytes; respond does not take this reference, so it is released here.
void respondText(WebKitURISchemeRequest* request, int status, const char* content_type,
                 const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  respond(request, status, content_type, bytes);
  g_bytes_unref(bytes);
}

// Reads the request body in 16 KiB chunks until end of stream. A read error (negative n) also ends
// the loop and keeps whatever was read. A request without a body gives an empty string.
std::string readBody(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buf[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

// {"id": n, "name": "...", "v": {...}} as sent by the page's object proxies.
struct ObjectRequest {
  int64_t id = 0;
  std::string name;
  std::string value_json;  // "[<v>]" so the argument decoder reads it
  std::string args_json;   // "a"
};

// Returns false only when the body is not a JSON object. A missing id or name defaults to 0 or
// empty, and a missing v or a leaves its string untouched. v is re-serialised inside brackets, so
// decodeArgs reads it as a one-element list; a is serialised as it stands.
bool parseObjectRequest(std::string_view body, ObjectRequest& out) {
  JsonParser* parser = json_parser_new();
  bool ok =
      json_parser_load_from_data(parser, body.data(), static_cast<gssize>(body.size()), nullptr);
  JsonNode* root = ok ? json_parser_get_root(parser) : nullptr;
  ok = root != nullptr && JSON_NODE_TYPE(root) == JSON_NODE_OBJECT;
  if (ok) {
    JsonObject* o = json_node_get_object(root);
    out.id = json_object_get_int_member_with_default(o, "id", 0);
    out.name = json_object_get_string_member_with_default(o, "name", "");
    for (auto [member, target, wrap] :
         {std::tuple{"v", &out.value_json, true}, std::tuple{"a", &out.args_json, false}}) {
      JsonNode* n = json_object_get_member(o, member);
      if (n == nullptr) continue;
      gchar* text = json_to_string(n, FALSE);
      *target = wrap ? std::string("[") + text + "]" : std::string(text);
      g_free(text);
    }
  }
  g_object_unref(parser);
  return ok;
}

// Accepts int32 values, or finite doubles under 1e9 in magnitude truncated toward zero: 12.9 gives
// 12 and -3.5 gives -3. NaN, infinities, 2e9 and strings give nullopt, and the host operation is
// then skipped.
std::optional<int> wholeNumber(const bridge::Variant& v) {
  if (v.isInt32()) return v.int32();
  if (v.isDouble() && std::isfinite(v.number()) && std::fabs(v.number()) < 1e9)
    return static_cast<int>(v.number());
  return std::nullopt;
}

}  // namespace

// A page function handed to native code as an argument. It belongs to the
// document that passed it: after a reload it answers false and never calls
// into the new document.
class PageFunction : public bridge::ScriptFunction {
 public:
  // Holds the host only through a weak reference to the shared cell self_. A function that
  // outlives the host, or sees the cell cleared, does nothing.
  PageFunction(std::weak_ptr<WebHost*> host, uint64_t generation, int64_t id)
      : host_(std::move(host)), generation_(generation), id_(id) {}
  // Dropping the last native reference tells the page it may forget the function, but only while
  // the host lives; releasePageFunction also ignores an older generation.
  ~PageFunction() override {
    if (auto h = host_.lock()) (*h)->releasePageFunction(generation_, id_);
  }
  // Returns false once the host is gone; otherwise callPageFunction decides, and it refuses a
  // stale generation.
  bool call(const std::vector<bridge::Variant>& args) override {
    auto h = host_.lock();
    return h && (*h)->callPageFunction(generation_, id_, args);
  }

 private:
  std::weak_ptr<WebHost*> host_;
  uint64_t generation_;
  int64_t id_;
};

// Shared between the wait loop in evaluateInPage and the completion callback, so the callback can
// still write into it after a timed-out wait has returned.
struct WebHost::Pending {
  bool done = false;
  bool reached = false;
  std::optional<std::u16string> text;
};

// WebKit reports three version parts, so the fourth field is 0.
EngineVersion engineVersion() {
  return {webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(), 0};
}

// Only one host may exist at a time, because onUriScheme reaches it through g_host. self_ is the
// shared cell that tasks and page functions lock weakly to learn whether this host still exists.
// The user script, settings and signal handlers are set up per host.
WebHost::WebHost(GtkWindow* window, const bridge::MethodTable* table, WebHostOptions options)
    : window_(window),
      dispatcher_(table),
      options_(std::move(options)),
      self_(std::make_shared<WebHost*>(this)) {
  assert(g_host == nullptr && "one browser host per process");
  g_host = this;
  ensureResources();

  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme and its secure marking are registered once per process. A later host reuses the
  // first registration, which finds the live host through g_host rather than through user data.
  static bool scheme_registered = false;
  if (!scheme_registered) {
    webkit_web_context_register_uri_scheme(context, "res", &WebHost::onUriScheme, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "res");
    scheme_registered = true;
  }
  // The destructor disconnects automation-started by data under the same option.
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&WebHost::onAutomationStarted),
                     this);
  }

  // window.external and its companions, for the program's own pages only.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Without the script resource the pages get no window.external, but construction still goes on.
  GBytes* script_bytes =
      g_resources_lookup_data(kHostScript, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (script_bytes != nullptr) {
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(script_bytes, &size));
    std::string script(data, size);
    // Builds a JSON array of method names for the page script, starting with my_writeFile and
    // followed by each name from bridgeMethodNames. Only the first occurrence of the placeholder
    // is replaced.
    std::string names = "[\"my_writeFile\"";
    for (const bridge::MethodName& m : bridge::bridgeMethodNames())
      names += ",\"" + utf16ToUtf8(m.name) + "\"";
    names += "]";
    const std::string placeholder = "__VELTRISKO_METHOD_NAMES__";
    if (size_t at = script.find(placeholder); at != std::string::npos)
      script.replace(at, placeholder.size(), names);
    const char* allow[] = {"res://veltrisko/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    g_bytes_unref(script_bytes);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The pages are flat 2-D drawing. With compositing, a window that was
  // kept hidden since the start (the login start) stayed blank for about two
  // seconds when it was first shown; drawn directly it shows at once.
  // (WebKitWebDriver's screenshot command then waits a minute for a frame
  // that never comes: tests take their screenshots from the screen.)
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_ref_sink(view_);  // kept until the host goes, even past the window
  // Balanced by the unref in the destructor, so the window stays valid for handler disconnection.
  g_object_ref(window_);
  // The view was given content and settings at construction, so the local references are dropped
  // here.
  g_object_unref(content);
  g_object_unref(settings);

  // No context menu; nothing can be dropped onto the page.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  // These handlers receive this as data; the destructor removes them all at once with
  // g_signal_handlers_disconnect_by_data.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebHost::onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebHost::onLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebHost::onProcessTerminated),
                   this);
  if (options_.automation) {
    // A WebDriver close goes to on_automation_close when it is set; otherwise the handler does
    // nothing.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       auto* host = static_cast<WebHost*>(self);
                       if (host->options_.on_automation_close) host->options_.on_automation_close();
                     }),
                     this);
  }
  // The id is kept so that the destructor can disconnect exactly this handler from the window,
  // which the host only references.
  key_handler_ =
      g_signal_connect(window_, "key-press-event", G_CALLBACK(&WebHost::onKeyPress), this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

// Clearing *self_ first makes every weak holder that locks the cell see null. drainDeferred and
// evaluateInPage check the cell after running page work that may have destroyed the host.
WebHost::~WebHost() {
  // Tasks and page functions still holding the pointer see that the host is
  // gone.
  *self_ = nullptr;
  self_.reset();
  if (key_handler_ != 0 && g_signal_handler_is_connected(window_, key_handler_))
    g_signal_handler_disconnect(window_, key_handler_);
  // Also removes the automation close handler, which was connected with this as data.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
  g_object_unref(window_);
  if (options_.automation)
    g_signal_handlers_disconnect_by_data(webkit_web_context_get_default(), this);
  // After this, res requests get 404 until a new host exists.
  g_host = nullptr;
}

void WebHost::loadPage() {
  page_loading_ = true;  // before the engine says so: work queued meanwhile waits
  webkit_web_view_load_uri(view_, kPageUrl);
}

// A static handler for every res request. Only the host veltrisko is served, compared without
// regard to case; any other host, an unparsable URI, or the absence of a live host gets 404. Paths
// starting with /__ go to the bridge, and all other paths are read as resources.
void WebHost::onUriScheme(WebKitURISchemeRequest* request, gpointer) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const char* host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
  const bool ours = host != nullptr && equalsIgnoreAsciiCase(host, "veltrisko");
  std::string path = uri != nullptr ? g_uri_get_path(uri) : "";
  if (uri != nullptr) g_uri_unref(uri);
  if (!ours || g_host == nullptr) {
    respondText(request, 404, "text/plain", "not found");
    return;
  }
  if (startsWith(path, "/__")) {
    g_host->serveBridge(request, path);
  } else {
    g_host->serveResource(request, path);
  }
}

void WebHost::serveResource(WebKitURISchemeRequest* request, const std::string& path) {
  // Resource names are matched without regard to letter case, as the pages
  // refer to them in lower case.
  std::string key = std::string(kPagesRoot) + asciiLowered(path);
  GBytes* bytes = g_resources_lookup_data(key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) {
    respondText(request, 404, "text/plain", "not found");
    return;
  }
  // The bundle is searched with the lower-cased path, but the type comes from the path as
  // requested; contentTypeFor ignores case, so both give the same type.
  const char* type = contentTypeFor(path);
  respond(request, 200, type, bytes, startsWith(type, "text/html") ? kPagePolicy : nullptr);
  g_bytes_unref(bytes);
}

// A request passes only if its Origin equals kPageOrigin, it comes from this host's own view, and
// it uses POST; anything else gets 403. A handled call always answers 200 with JSON, and a failure
// travels as the x reply inside it.
void WebHost::serveBridge(WebKitURISchemeRequest* request, const std::string& path) {
  // Only this view's own pages may call native code: WebKit applies no CORS
  // to custom-scheme requests, so the Origin decides.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (origin == nullptr || std::string_view(origin) != kPageOrigin ||
      webkit_uri_scheme_request_get_web_view(request) != view_ || method == nullptr ||
      std::string_view(method) != "POST") {
    respondText(request, 403, "text/plain", "forbidden");
    return;
  }
  std::string body = readBody(request);
  std::string reply;
  // Keeps the cell alive so that, after native code that may destroy the host has run, *self still
  // shows whether the host is gone.
  auto self = self_;
  if (startsWith(path, kBridgePrefix)) {
    // The method name is percent-decoded. A malformed escape yields null, which goes to name
    // resolution as an empty name.
    gchar* name = g_uri_unescape_string(path.c_str() + sizeof(kBridgePrefix) - 1, nullptr);
    reply = runBridgeCall(name != nullptr ? name : "", body);
    g_free(name);
  } else if (startsWith(path, kHostPrefix)) {
    reply = runHostOp(std::string_view(path).substr(sizeof(kHostPrefix) - 1), body);
  } else if (startsWith(path, kObjectPrefix)) {
    reply = runObjectOp(std::string_view(path).substr(sizeof(kObjectPrefix) - 1), body);
  } else {
    respondText(request, 404, "text/plain", "not found");
    return;
  }
  respondText(request, 200, "application/json", reply);
  // The drain is posted only after the reply has been finished, so queued callbacks into the page
  // come after it has this answer.
  if (*self != nullptr) scheduleDrain();
}

// Posts one idle callback that drains later, and posts nothing while the queue is held or empty.
// The callback owns a heap weak pointer, freed by the destroy notify, so a host destroyed in the
// meantime is skipped.
void WebHost::scheduleDrain() {
  if (deferredHeld() || deferred_.empty()) return;
  std::weak_ptr<WebHost*> weak = self_;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* w = static_cast<std::weak_ptr<WebHost*>*>(data);
        if (auto h = w->lock(); h && *h != nullptr) (*h)->drainDeferred();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<WebHost*>(weak),
      +[](gpointer data) { delete static_cast<std::weak_ptr<WebHost*>*>(data); });
}

// Resolves the name to a dispatch id, decodes the body, invokes with bridge_depth_ raised, and
// registers an object result under a fresh id so the page can address it. An unknown name, a bad
// body (kEInvalidArg with the decoder's message) or a failing dispatcher code each become an x
// reply.
std::string WebHost::runBridgeCall(std::string_view name, std::string_view body) {
  std::vector<std::u16string> names = {utf8ToUtf16(name)};
  int dispid = 0;
  if (bridge::HResult hr = dispatcher_.GetIDsOfNames({}, names, &dispid); hr != bridge::kSOk)
    return encodeFailure(hr, "unknown name");
  // Functions decoded from this body are bound to the current document, so after a later commit
  // they are refused.
  const uint64_t generation = generation_;
  std::weak_ptr<WebHost*> weak = self_;
  Result<WireCall> call = decodeCall(
      body,
      [weak, generation](int64_t id) {
        return std::make_shared<PageFunction>(weak, generation, id);
      },
      [this](int64_t id) -> std::shared_ptr<bridge::BridgeObject> {
        auto it = objects_.find(id);
        return it == objects_.end() ? nullptr : it->second;
      });
  if (!call) return encodeFailure(bridge::kEInvalidArg, call.status().message());

  bridge::BridgeResult result;
  // While bridge_depth_ is above zero the page is blocked waiting for this reply. evaluateInPage
  // therefore refuses to call into the page, and callPageFunction queues instead.
  ++bridge_depth_;
  bridge::HResult hr = dispatcher_.Invoke(dispid, {}, call->flags, call->args, &result);
  --bridge_depth_;
  if (hr != bridge::kSOk) return encodeFailure(hr, "call failed");
  int64_t object_id = 0;
  if (result.kind == bridge::BridgeResult::Kind::kObject && result.object != nullptr) {
    // Each object result gets a new id even if the same object was handed out before, so one
    // object can sit in objects_ under several ids.
    object_id = next_object_id_++;
    objects_[object_id] = result.object;
  }
  return encodeResult(result, object_id);
}

// Host operations always answer with the empty result. A wrong argument count, a value that is not
// a whole number, or an unknown op is skipped without an error.
std::string WebHost::runHostOp(std::string_view op, std::string_view body) {
  Result<WireCall> call = decodeCall(body, nullptr, nullptr);
  if (!call) return encodeFailure(bridge::kEInvalidArg, call.status().message());
  const bridge::CallArgs& a = call->args;
  if (op == "moveTo" && a.size() == 2) {
    auto x = wholeNumber(a[0]), y = wholeNumber(a[1]);
    if (x && y) gtk_window_move(window_, *x, *y);
  } else if (op == "resizeTo" && a.size() == 2) {
    auto w = wholeNumber(a[0]), h = wholeNumber(a[1]);
    if (w && h) {
      // The page gives the outer size; GTK sizes the client area.
      int extra_w = 0, extra_h = 0;
      if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) {
        GdkRectangle frame;
        // The frame extents minus the client size give the decoration size: an 820x640 frame
        // around an 800x600 client gives 20 and 40. Without a realised window nothing is
        // subtracted, and the results are kept at least 1.
        gdk_window_get_frame_extents(gdk, &frame);
        extra_w = std::max(0, frame.width - gdk_window_get_width(gdk));
        extra_h = std::max(0, frame.height - gdk_window_get_height(gdk));
      }
      const int width = std::max(1, *w - extra_w), height = std::max(1, *h - extra_h);
      // When the caller supplies resize_client, it replaces gtk_window_resize.
      if (options_.resize_client)
        options_.resize_client(width, height);
      else
        gtk_window_resize(window_, width, height);
    }
  } else if (op == "openLink" && a.size() == 1 && a[0].isString()) {
    openLink(utf16ToUtf8(a[0].string()));
  }
  return encodeResult({}, 0);
}

// The body names an object id, a member name, and a value or arguments. release drops the id
// whatever it is; any other operation on an unknown id fails with kDispEMemberNotFound.
std::string WebHost::runObjectOp(std::string_view op, std::string_view body) {
  ObjectRequest req;
  if (!parseObjectRequest(body, req)) return encodeFailure(bridge::kEInvalidArg, "bad request");
  // Erasing a missing id does nothing, so a second release has no further effect.
  if (op == "release") {
    objects_.erase(req.id);
    return encodeResult({}, 0);
  }
  auto it = objects_.find(req.id);
  if (it == objects_.end()) return encodeFailure(bridge::kDispEMemberNotFound, "object is gone");
  // This copy of the shared pointer keeps the object alive through the call, even if a nested
  // request releases its id or a load clears objects_.
  std::shared_ptr<bridge::BridgeObject> object = it->second;
  const std::u16string name = utf8ToUtf16(req.name);
  const uint64_t generation = generation_;
  std::weak_ptr<WebHost*> weak = self_;
  FunctionFactory functions = [weak, generation](int64_t id) {
    return std::make_shared<PageFunction>(weak, generation, id);
  };
  ObjectLookup objects = [this](int64_t id) -> std::shared_ptr<bridge::BridgeObject> {
    auto found = objects_.find(id);
    return found == objects_.end() ? nullptr : found->second;
  };
  // As in runBridgeCall, an object result is registered under a fresh id before encoding.
  auto encodeWithObject = [this](const bridge::BridgeResult& r) {
    int64_t id = 0;
    if (r.kind == bridge::BridgeResult::Kind::kObject && r.object != nullptr) {
      id = next_object_id_++;
      objects_[id] = r.object;
    }
    return encodeResult(r, id);
  };
  bridge::BridgeResult result;
  ++bridge_depth_;
  std::string reply;
  try {
    if (op == "get") {
      bool found = object->get(name, result);
      // The found flag is spliced into the result object by dropping its opening brace, so
      // {"k":"t",...} becomes {"found":true,"k":"t",...}.
      reply = found ? "{\"found\":true," + encodeWithObject(result).substr(1) : "{\"found\":false}";
    } else if (op == "invoke") {
      Result<bridge::CallArgs> args = decodeArgs(req.args_json, functions, objects);
      if (!args)
        reply = encodeFailure(bridge::kEInvalidArg, args.status().message());
      else if (!object->invoke(name, *args, result))
        reply = encodeFailure(bridge::kDispEMemberNotFound, "no such method");
      else
        reply = encodeWithObject(result);
    } else if (op == "set") {
      Result<bridge::CallArgs> value = decodeArgs(req.value_json, functions, objects);
      // A set whose value fails to decode, or is not exactly one value, is skipped; the reply is
      // the empty result either way.
      if (value && value->size() == 1) object->set(name, (*value)[0]);
      reply = encodeResult({}, 0);
    } else {
      reply = encodeFailure(bridge::kDispEMemberNotFound, "unknown operation");
    }
  } catch (...) {
    reply = encodeFailure(bridge::kDispEMemberNotFound, "call failed");
  }
  --bridge_depth_;
  return reply;
}

// Only http and https links, matched by case-insensitive prefix, go to the desktop's default
// handler; other links are dropped. A failed launch is only logged.
void WebHost::openLink(const std::string& uri) const {
  const std::string low = asciiLowered(uri);
  if (!startsWith(low, "http://") && !startsWith(low, "https://")) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    g_warning("no browser opened %s: %s", uri.c_str(), error != nullptr ? error->message : "");
    g_clear_error(&error);
  }
}

// Returning FALSE leaves response and other decision types to WebKit's default. Navigations within
// kPageOrigin are allowed, while every other navigation and every new-window request is ignored
// here.
gboolean WebHost::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebHost*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = target != nullptr ? target : "";
  const std::string low = asciiLowered(uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      startsWith(low, std::string(kPageOrigin) + "/")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The view stays on the program's pages. A web link that the page's click
  // handler did not take (an image inside a link, a new window) still goes
  // to the user's browser when the user asked for it.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action)) self->openLink(uri);
  return TRUE;
}

// Returning TRUE stops the press at the window, so the view never receives a consumed key.
gboolean WebHost::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer) {
  return hostConsumesKey(event->keyval, event->state) ? TRUE : FALSE;
}

// LOAD_STARTED and LOAD_FINISHED drive page_loading_, and finishing lets queued work drain. On
// commit, page_committed_ records whether the new document is one of the program's pages.
void WebHost::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebHost*>(data);
  if (event == WEBKIT_LOAD_STARTED) self->page_loading_ = true;
  if (event == WEBKIT_LOAD_FINISHED) {
    self->page_loading_ = false;
    self->scheduleDrain();
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  // The URI is lower-cased first, so any letter case of the res host counts.
  self->page_committed_ = uri != nullptr && startsWith(asciiLowered(uri), "res://veltrisko/");
  self->process_gone_ = false;
  // A new document: functions and objects of the old one are gone.
  ++self->generation_;
  self->objects_.clear();
}

// The generation and objects_ stay as they are; only a later commit bumps and clears them.
void WebHost::onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                  gpointer data) {
  auto* self = static_cast<WebHost*>(data);
  self->process_gone_ = true;
  self->page_committed_ = false;
  // Nothing will finish loading: waiting work runs now, without a page.
  self->page_loading_ = false;
  self->scheduleDrain();
}

// Counts a nested modal loop on the host. The destructor lowers the count and schedules a drain
// through a weak reference, so a host destroyed during the loop is not touched.
WebHost::ModalLoop::ModalLoop(WebHost& host) : host_(host.self_) { ++host.modal_loops_; }

WebHost::ModalLoop::~ModalLoop() {
  if (auto h = host_.lock(); h && *h != nullptr) {
    --(*h)->modal_loops_;
    (*h)->scheduleDrain();
  }
}

// Describes the application to the WebDriver session and answers every create-web-view request
// with this host's single view, so automation drives the existing view.
void WebHost::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Veltrisko");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<WebHost*>(self)->view_;
                   }),
                   data);
}

void WebHost::runOutsideBridgeCall(std::function<void()> task) {
  // Behind whatever waits already, so the page sees calls in the order they
  // were made (a request object's state 1 before the states of its answer).
  deferred_.push_back(std::move(task));
  // drainDeferred runs the task at once when nothing holds the queue; otherwise it waits for a
  // later drain.
  drainDeferred();
}

// draining_ prevents re-entry: a task that queues more work adds to the loop already running. Each
// task is taken off the queue before it runs, and after every task the loop checks again whether
// the host still exists and the queue is held.
void WebHost::drainDeferred() {
  if (draining_) return;  // the loop below, further up the stack, takes it
  auto self = self_;
  draining_ = true;
  while (*self != nullptr && !deferredHeld() && !deferred_.empty()) {
    std::function<void()> task = std::move(deferred_.front());
    deferred_.erase(deferred_.begin());
    task();
  }
  // If a task destroyed the host its members must not be touched, so draining_ is left as it is.
  if (*self != nullptr) draining_ = false;
}

// Calls a script body in the page with args and waits for the answer. Returns false when the call
// is refused (inside a bridge call, or no reachable page) or the page was not reached. A string
// answer goes into *result; other answer types leave it empty. args is sunk so that a floating
// GVariant from a builder is owned here and released on every path.
bool WebHost::evaluateInPage(const char* body, GVariant* args,
                             std::optional<std::u16string>* result) {
  if (result != nullptr) result->reset();
  g_variant_ref_sink(args);
  if (bridge_depth_ > 0) {
    // The page is blocked inside the bridge call and could not answer.
    g_critical("call into the page from inside a bridge method refused");
    g_variant_unref(args);
    return false;
  }
  if (!pageReachable()) {
    g_variant_unref(args);
    return false;
  }
  // The callback gets its own heap shared_ptr, so Pending outlives this frame if the wait ends
  // first by timeout.
  auto pending = std::make_shared<Pending>();
  webkit_web_view_call_async_javascript_function(
      view_, body, -1, args, nullptr, "res://veltrisko/__host__", nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* holder = static_cast<std::shared_ptr<Pending>*>(data);
        Pending& p = **holder;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (value != nullptr) {
          p.reached = true;
          if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            p.text = utf8ToUtf16(text != nullptr ? text : "");
            g_free(text);
          }
          g_object_unref(value);
        } else {
          // A missing function or one that throws is a script error: the
          // page itself was reached.
          p.reached = error != nullptr && error->domain == WEBKIT_JAVASCRIPT_ERROR;
          g_clear_error(&error);
        }
        p.done = true;
        delete holder;
      },
      new std::shared_ptr<Pending>(pending));
  g_variant_unref(args);

  // Work queued meanwhile waits until the page has answered: it could
  // otherwise change what this very call is about to read.
  ++page_calls_;
  auto self = self_;
  bool timed_out = false;
  // The timer writes into a flag on this stack frame; it is removed below unless it has already
  // fired, so it never outlives the frame.
  guint timer = g_timeout_add(
      static_cast<guint>(options_.call_timeout_ms),
      +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  // Bounded by the timer; page calls into native code meanwhile are served.
  while (!pending->done && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  // A bridge call served during the loop may have destroyed the host, so members are touched only
  // if it still exists.
  if (*self != nullptr) {
    --page_calls_;
    scheduleDrain();
  }
  if (!pending->done) return true;  // the page exists but did not answer in time
  // *result is set only once the callback has finished; after a timeout it keeps the reset value
  // from the start.
  if (result != nullptr) *result = pending->text;
  return pending->reached;
}

// Calls the page's global function named name with a single string argument. Both travel as
// vardict entries that become the script variables fn and arg, so neither is spliced into the
// script text.
bool WebHost::callScript(std::string_view name, std::u16string_view arg,
                         std::optional<std::u16string>* result) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "fn", g_variant_new_string(std::string(name).c_str()));
  g_variant_builder_add(&builder, "{sv}", "arg", g_variant_new_string(utf16ToUtf8(arg).c_str()));
  return evaluateInPage("return window[fn](arg);", g_variant_builder_end(&builder), result);
}

// Refuses a function from an older document. While the page waits in a bridge call or a page call,
// the call is queued and reported as done without the page's answer. Otherwise the arguments are
// encoded, with objects sent under their objects_ ids, and the page helper must answer "called".
bool WebHost::callPageFunction(uint64_t generation, int64_t id, const bridge::CallArgs& args) {
  if (generation != generation_) return false;
  if (bridge_depth_ > 0 || page_calls_ > 0) {
    // Native code called back while the page waits in a bridge call (a
    // request object's open() reports its new state at once) or runs another
    // of its functions: the page runs this one as soon as that has ended.
    std::weak_ptr<WebHost*> weak = self_;
    deferred_.push_back([weak, generation, id, args] {
      if (auto h = weak.lock(); h && *h != nullptr) (*h)->callPageFunction(generation, id, args);
    });
    return true;
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  // The id travels as a double, which is exact for ids up to 2^53.
  g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_double(static_cast<double>(id)));
  std::string json = encodeArgs(args, [this](const bridge::BridgeObject& o) -> int64_t {
    // A linear scan: the first id holding this object is used, and an object not in objects_ goes
    // as undefined.
    for (const auto& [oid, obj] : objects_)
      if (obj.get() == &o) return oid;
    return 0;
  });
  g_variant_builder_add(&builder, "{sv}", "argsJson", g_variant_new_string(json.c_str()));
  std::optional<std::u16string> answer;
  bool reached = evaluateInPage("return window.__veltrisko.callFunction(id, argsJson);",
                                g_variant_builder_end(&builder), &answer);
  return reached && answer.has_value() && *answer == u"called";
}

// The call is neither awaited nor given a callback, so it never spins the main loop. Stale
// generations and unreachable pages are skipped.
void WebHost::releasePageFunction(uint64_t generation, int64_t id) {
  if (generation != generation_ || !pageReachable()) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_double(static_cast<double>(id)));
  // Nothing waits for this one.
  webkit_web_view_call_async_javascript_function(
      view_, "window.__veltrisko.releaseFunction(id);", -1, g_variant_builder_end(&builder),
      nullptr, "res://veltrisko/__host__", nullptr, nullptr, nullptr);
}

}  // namespace veltrisko::ui
