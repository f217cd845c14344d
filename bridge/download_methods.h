#pragma once

// The download, request and update methods of window.external:
//   my_download          (URL, target path, completion function) -> "start" / "fail"
//   my_getXMLHTTPRequest -> a request object, or "unknow error"
//   my_runUpdate         -> no result
//
// All three use the HTTP client of http_client.h with `DownloadDeps::http`.

#include <functional>
#include <string>
#include <vector>

#include "bridge/bridge_types.h"
#include "bridge/http_client.h"

namespace veltrisko::bridge {

inline constexpr char kUpdatePath[] = "/app_update/up_Veltrsko.exe";

struct DownloadDeps {
  // Runs a task on the UI thread, where page functions may be called and
  // released. Needed by my_download (which answers "fail" without it) and by
  // asynchronous request objects.
  std::function<void(std::function<void()>)> postToUiThread;

  // The update server: a base URL ("https://updates.example.org") or a bare
  // host name (taken as http). Empty: my_runUpdate does nothing.
  std::function<std::string()> updateServer;
  // The vendor's Ed25519 public key for update signatures (PEM or 64 hex
  // digits). Empty: no update is ever started.
  std::function<std::string()> updatePublicKey;

  // Expands environment variables in a download's target path. Default:
  // expandEnvironmentStrings.
  std::function<std::string(const std::string&)> expandPath;
  // The folder of the update's temporary file. Default: the user's temporary
  // folder ($TMPDIR, else /tmp).
  std::function<std::string()> tempFolder;
  // Starts the verified update program with its arguments, detached, and
  // answers whether it started. Default: spawnProgram + releaseProgram.
  std::function<bool(const std::string& program, const std::vector<std::string>& args)>
      startProgram;

  HttpClientOptions http;
};

// Adds the three methods to the table. The deps are copied into the methods.
void registerDownloadMethods(MethodTable& table, DownloadDeps deps);

}  // namespace veltrisko::bridge
