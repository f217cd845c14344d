#include "bridge/download_methods.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "bridge/process_spawn.h"
#include "bridge/update_signature.h"
#include "bridge/xml_http_request.h"
#include "platform/paths.h"

namespace veltrisko::bridge {
namespace {

constexpr int kDispDownload = 18;
constexpr int kDispGetXmlHttpRequest = 53;
constexpr int kDispRunUpdate = 84;

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string defaultTempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp == '/' ? tmp : "/tmp";
}

bool defaultStartProgram(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<pid_t> pid = spawnProgram(argv, {});
  if (!pid) return false;
  releaseProgram(*pid);
  return true;
}

// Writes a new file that nobody else can have prepared: the bytes go to a
// fresh temporary file in the same folder, which gets `mode` and is renamed
// over `path` (a link placed at `path` is replaced, never followed).
Status writeNewFile(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp = path + ".part.XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Status::ioError(path + ": " + errnoText(errno));
  auto fail = [&](int err) {
    close(fd);
    unlink(tmp.c_str());
    return Status::ioError(path + ": " + errnoText(err));
  };
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes.remove_prefix(size_t(n));
  }
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) return fail(errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Status::ioError(path + ": " + errnoText(err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Status::ioError(path + ": " + errnoText(err));
  }
  return Status::ok();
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
  if (!parseUrl(job.url)) return release_on_ui();
  std::string path = deps->expandPath(job.target);
  if (path.empty()) return release_on_ui();

  HttpRequest request;
  request.url = job.url;
  HttpResponse response;
  Status fetched = httpFetch(request, deps->http, response);

  std::string folder = folderOf(path);
  // Failures are silent by design: the page learns the outcome from the status.
  if (!folder.empty()) (void)createDirectories(folder, 0777);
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
  std::string temp = folder + "/cf5XXXXXX.tmp";
  int fd = mkostemps(temp.data(), 4, O_CLOEXEC);
  if (fd < 0) return;
  close(fd);
  std::string target = temp + ".exe";
  unlink(target.c_str());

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
  if (!writeNewFile(target, program.body, 0700)) return;
  deps.startProgram(target, {"/u"});
}

}  // namespace

std::string expandEnvironmentVariables(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('%', pos);
    if (open == std::string::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    std::string name = text.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value) {
      out.append(text, pos, open - pos);
      out += value;
      pos = close + 1;
    } else {
      // Not a variable: keep the first "%" and look again from the second.
      out.append(text, pos, close - pos);
      pos = close;
    }
  }
  out.append(text, pos, std::string::npos);
  return out;
}

void registerDownloadMethods(MethodTable& table, DownloadDeps deps) {
  if (!deps.expandPath) deps.expandPath = expandEnvironmentVariables;
  if (!deps.tempFolder) deps.tempFolder = defaultTempFolder;
  if (!deps.startProgram) deps.startProgram = defaultStartProgram;
  auto shared = std::make_shared<const DownloadDeps>(std::move(deps));

  table[kDispDownload] = [shared](const CallArgs& args, BridgeResult& result) {
    myDownload(shared, args, result);
  };
  table[kDispGetXmlHttpRequest] = [shared](const CallArgs&, BridgeResult& result) {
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
  table[kDispRunUpdate] = [shared](const CallArgs&, BridgeResult& result) {
    result.clear();
    myRunUpdate(*shared);
  };
}

}  // namespace veltrisko::bridge
