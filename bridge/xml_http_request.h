#pragma once

// The request object that my_getXMLHTTPRequest hands to the page. It has the
// shape of the page's familiar XML-HTTP object and is carried out by the
// native HTTP client, so the page is not bound by the web view's
// cross-origin rules.
//
// Methods: open(method, url[, async[, user[, password]]]),
// setRequestHeader(name, value), send([body]), abort(),
// getResponseHeader(name), getAllResponseHeaders().
// Properties: readyState, status, statusText, responseText (read as decimal
// or plain texts), onreadystatechange (a page function; null clears it).
//
// An asynchronous send() runs the transfer on a worker thread; the answer is
// stored and onreadystatechange called on the UI thread through the
// postToUiThread hook. A synchronous send() blocks until the answer is in.
// A transfer that fails ends with readyState 4 and status 0.
//
// Called on: UI thread only.

#include <functional>
#include <memory>

#include "bridge/bridge_types.h"
#include "bridge/http_client.h"

namespace veltrisko::bridge {

std::shared_ptr<BridgeObject> makeXmlHttpRequest(
    std::function<void(std::function<void()>)> post_to_ui_thread, HttpClientOptions options);

}  // namespace veltrisko::bridge
