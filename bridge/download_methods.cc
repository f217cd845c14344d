#include "bridge/download_methods.h"

#include <cctype>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "bridge/dispatch.h"
#include "bridge/update_signature.h"
#include "bridge/xml_http_request.h"
#include "net/url.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/run_program.h"

namespace veltrisko::bridge {
namespace {

std::string defaultTempFolder() { return currentUserFolders().temp; }

bool defaultStartProgram(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<pid_t> pid = spawnProgram(argv, {});
  if (!pid) return false;
  releaseProgram(*pid);
  return true;
}

struct DownloadJob {
  std::string url;
  std::string target;
  std::shared_ptr<ScriptFunction> callback;
};

// Called on: download worker thread. Fetches the URL, writes the body to the
// expanded target and hands the callback (path, status) to the UI thread. The
// callback is always released on the UI thread, called or not.
void runDownload(DownloadJob job, std::shared_ptr<const DownloadDeps> deps) {
  auto release_on_ui = [&] {
    deps->postToUiThread([callback = std::move(job.callback)]() mutable { callback.reset(); });
  };
  if (!net::parseUrl(job.url)) return release_on_ui();
  std::string path = deps->expandPath(job.target);
  if (path.empty()) return release_on_ui();

  HttpRequest request;
  request.url = job.url;
  HttpResponse response;
  Status fetched = httpFetch(request, deps->http, response);

  // Failures are silent by design: the page learns the outcome from the status.
  (void)createDirectories(folderOf(path), 0777);
  int status = -1;
  if (fetched) {
    status = response.status;
    (void)writeFileAtomically(path, response.body);
  }
  deps->postToUiThread(
      [callback = std::move(job.callback), path = utf8ToUtf16(path), status]() mutable {
        // Called on: UI thread.
        callback->call({Variant(path), Variant(int32_t{status})});
        callback.reset();
      });
}

void myDownload(const std::shared_ptr<const DownloadDeps>& deps, const CallArgs& args,
                BridgeResult& result) {
  if (args.size() != 3 || !args[0].isString() || !args[1].isString() || !args[2].isFunction() ||
      !args[2].function()) {
    setStringResult(result, kBadParams);
    return;
  }
  setStringResult(result, u"fail");
  if (!deps->postToUiThread) return;
  DownloadJob job{utf16ToUtf8(args[0].string()), utf16ToUtf8(args[1].string()), args[2].function()};
  try {
    std::thread(runDownload, std::move(job), deps).detach();
  } catch (const std::system_error&) {
    return;  // no thread: the page sees "fail"
  }
  setStringResult(result, u"start");
}

std::string updateUrl(std::string server) {
  while (!server.empty() && std::isspace(static_cast<unsigned char>(server.back())))
    server.pop_back();
  while (!server.empty() && server.back() == '/') server.pop_back();
  if (server.find("://") == std::string::npos) server = "http://" + server;
  return server + kUpdatePath;
}

// Called on: UI thread, blocking it for the whole transfer. Every failure ends
// the method silently.
void myRunUpdate(const DownloadDeps& deps) {
  std::string server = deps.updateServer ? deps.updateServer() : std::string();
  if (server.empty()) return;
  std::string folder = deps.tempFolder();
  if (folder.empty()) return;

  // The unique temporary file stays; the installer goes beside it with ".exe".
  Result<std::string> temp = createUniqueFile(folder, "cf5", ".tmp");
  if (!temp) return;
  std::string target = *temp + ".exe";
  (void)removeFile(target);  // a stale one; the write below fails if it cannot go

  HttpRequest request;
  request.url = updateUrl(server);
  HttpResponse program;
  if (!httpFetch(request, deps.http, program) || program.status != 200) return;

  // The program is started only when its detached signature verifies against
  // the vendor key of the settings.
  std::string key = deps.updatePublicKey ? deps.updatePublicKey() : std::string();
  if (key.empty()) return;
  request.url += ".sig";
  HttpResponse signature;
  if (!httpFetch(request, deps.http, signature) || signature.status != 200) return;
  if (!verifyEd25519(program.body, signature.body, key)) return;

  (void)createDirectories(folder, 0700);
  // Nobody else can have prepared the file: a link planted at its name is
  // replaced, never written through, and the file is the user's alone.
  WriteOptions options;
  options.mode = 0700;
  options.mode_always = true;
  options.follow_link = false;
  if (!writeFileAtomically(target, program.body, options)) return;
  deps.startProgram(target, {"/u"});
}

}  // namespace

void registerDownloadMethods(MethodTable& table, DownloadDeps deps) {
  if (!deps.expandPath)
    deps.expandPath = [](const std::string& text) { return expandEnvironmentStrings(text); };
  if (!deps.tempFolder) deps.tempFolder = defaultTempFolder;
  if (!deps.startProgram) deps.startProgram = defaultStartProgram;
  auto shared = std::make_shared<const DownloadDeps>(std::move(deps));

  table[dispidOf(u"my_download")] = [shared](const CallArgs& args, BridgeResult& result) {
    myDownload(shared, args, result);
  };
  table[dispidOf(u"my_getXMLHTTPRequest")] = [shared](const CallArgs&, BridgeResult& result) {
    std::shared_ptr<BridgeObject> request;
    try {
      request = makeXmlHttpRequest(shared->postToUiThread, shared->http);
    } catch (const std::bad_alloc&) {
    }
    if (!request) {
      setStringResult(result, u"unknow error");
      return;
    }
    result.clear();
    result.kind = BridgeResult::Kind::kObject;
    result.object = std::move(request);
  };
  table[dispidOf(u"my_runUpdate")] = [shared](const CallArgs&, BridgeResult& result) {
    result.clear();
    myRunUpdate(*shared);
  };
}

}  // namespace veltrisko::bridge
