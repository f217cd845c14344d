#include "service/desktop_proxy.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/key_file.h"
#include "base/text.h"
#include "net/url.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace veltrisko::service {
namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kKdeFile = "kioslaverc";
constexpr const char* kKdeGroup = "Proxy Settings";
constexpr const char* kEnvironmentFile = "environment.d/90-veltrisko-proxy.conf";
constexpr const char* kSavedFile = "veltrisko/desktop-proxy.saved";
// Must be the saved file's first line; parse refuses any other.
constexpr const char* kSavedHeader = "veltrisko desktop proxy settings 1";

// No escaping is done; the texts passed here contain no quotes.
std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// GSettings values as GVariant prints them: 'text' with quotes escaped.
std::string unquoted(std::string_view value) {
  // Values without surrounding quotes are returned as they are.
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return std::string(value);
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    // A backslash makes the next character literal unless that character is the closing quote, so
    // 'it\'s' gives it's.
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// One saved-file field: tabs, line breaks and backslashes escaped.
std::string escaped(std::string_view text) {
  // Escaping keeps a field from breaking the tab-separated, line-based saved format; unescaped
  // reverses it.
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::string unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone trailing backslash is kept literally.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    // Any other escaped character stands for itself, so "\\\\" gives a single backslash.
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// Always returns at least one piece: "a\tb\t" gives "a", "b" and "", and an empty input gives one
// empty piece.
std::vector<std::string_view> split(std::string_view line, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = line.find(separator);
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + 1);
  }
}

// A settings file's text; nothing when it cannot be read.
std::optional<std::string> readText(const std::string& path) {
  Result<std::string> bytes = readFile(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Status writeFileIn(const std::string& path, std::string_view text) {
  // Missing parent folders are created with mode 0700 before the atomic write.
  if (Status s = createDirectories(std::filesystem::path(path).parent_path().string(), 0700);
      !s.isOk())
    return s;
  return writeFileAtomically(path, text);
}

// Ok when the file is gone, also when it was never there.
Status removeIfThere(const std::string& path) {
  Status s = removeFile(path);
  // A notFound from the removal counts as success.
  return s.code() == StatusCode::kNotFound ? Status::ok() : s;
}

std::string proxyUrl(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Sets both lowercase and uppercase names, since programs may read either; no_proxy keeps loopback
// traffic direct.
std::string environmentEntry(uint16_t port) {
  const std::string url = proxyUrl(port);
  return "# Written by Veltrisko while protection is on, removed when it goes off:\n"
         "# programs of sessions started meanwhile reach the web through its filter.\n"
         "http_proxy=" +
         url + "\nhttps_proxy=" + url + "\nHTTP_PROXY=" + url + "\nHTTPS_PROXY=" + url +
         "\nno_proxy=localhost,127.0.0.0/8,::1\nNO_PROXY=localhost,127.0.0.0/8,::1\n";
}

// Whether a key file holds nothing but groups and blank lines.
bool withoutKeys(std::string_view text) {
  // Any non-blank line that does not start with '[' counts as a key, comments included.
  for (std::string_view line : split(text, '\n')) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '[') return false;
  }
  return true;
}

}  // namespace

// One item that protection changes. On restore the item goes back to `theirs` only if it still
// holds `ours`.
struct DesktopProxy::Record {
  enum class Kind { kGSettings, kKde, kKdeFile, kFile };
  Kind kind = Kind::kGSettings;
  std::string schema;                 // kGSettings only
  std::string key;                    // the key; for files their path below the config home
  std::string ours;                   // what protection writes
  std::optional<std::string> theirs;  // what was there; nothing: default, absent

  // Identity ignores the values, so a re-planned item matches its saved record even when the port
  // has changed.
  bool sameItem(const Record& o) const {
    return kind == o.kind && schema == o.schema && key == o.key;
  }
};

using Kind = DesktopProxy::Record::Kind;

// Without an injected reader, variables come from the process environment.
DesktopProxy::DesktopProxy(DesktopProxyOptions options) : options_(std::move(options)) {
  if (!options_.environment) {
    options_.environment = [](const char* name) { return environmentVariable(name); };
  }
}

std::string DesktopProxy::savedFile() const { return options_.config_home + "/" + kSavedFile; }

// The saved file exists from the time apply saves its records until restore or a rollback removes
// it.
bool DesktopProxy::active() const {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  return std::filesystem::exists(savedFile(), ec);
}

std::optional<UserProxy> DesktopProxy::userProxy() const {
  std::lock_guard lock(mutex_);
  return user_proxy_;
}

std::optional<UserProxy> DesktopProxy::findUserProxy(uint16_t port) {
  const std::string ours_host = "127.0.0.1";
  DesktopSettings* gs = options_.settings;
  if (gs && gs->hasSchema(kProxySchema)) {
    auto get = [&](const std::string& schema, const char* key) {
      Result<std::string> v = gs->value(schema, key);
      return v.isOk() ? unquoted(*v) : std::string();
    };
    const std::string mode = get(kProxySchema, "mode");
    UserProxy found{"GNOME", "", "", ""};
    for (auto [scheme, field] :
         {std::pair{"http", &found.http}, std::pair{"https", &found.https}}) {
      const std::string schema = std::string(kProxySchema) + "." + scheme;
      const std::string host = get(schema, "host");
      if (!host.empty()) *field = host + ":" + get(schema, "port");
    }
    const std::string socks = get(std::string(kProxySchema) + ".socks", "host");
    const std::string ours = ours_host + ":" + std::to_string(port);
    // The "auto" mode is reported even when no script URL is set.
    if (mode == "auto") {
      found.autoconfig_url = get(kProxySchema, "autoconfig-url");
      return found;
    }
    const bool only_ours = (found.http.empty() || found.http == ours) &&
                           (found.https.empty() || found.https == ours) && socks.empty();
    if (mode == "manual" && !only_ours) return found;
  }
  if (options_.kde) {
    std::optional<std::string> text = readText(options_.config_home + "/" + kKdeFile);
    std::optional<std::string> type =
        text ? keyFileValue(*text, kKdeGroup, "ProxyType") : std::nullopt;
    // A ProxyType of "0" or empty means KDE uses no proxy.
    if (type && *type != "0" && !type->empty()) {
      UserProxy found{"KDE", keyFileValue(*text, kKdeGroup, "httpProxy").value_or(""),
                      keyFileValue(*text, kKdeGroup, "httpsProxy").value_or(""),
                      keyFileValue(*text, kKdeGroup, "Proxy Config Script").value_or("")};
      const std::string ours = "http://127.0.0.1 " + std::to_string(port);
      // Only manual mode (type "1") with both entries equal to ours counts as our own; any other
      // type is reported.
      if (*type != "1" || (found.http != ours || found.https != ours)) return found;
    }
  }
  UserProxy env{"environment", "", "", ""};
  // Lowercase names are read before uppercase; the first non-empty value for a field wins, and our
  // own URL is skipped.
  for (auto [name, field] :
       {std::pair{"http_proxy", &env.http}, std::pair{"HTTP_PROXY", &env.http},
        std::pair{"https_proxy", &env.https}, std::pair{"HTTPS_PROXY", &env.https}}) {
    std::optional<std::string> v = options_.environment(name);
    if (v && !v->empty() && *v != proxyUrl(port) && field->empty()) *field = *v;
  }
  if (!env.http.empty() || !env.https.empty()) return env;
  return std::nullopt;
}

// What protection writes, each with what is there now.
std::vector<DesktopProxy::Record> DesktopProxy::plan(uint16_t port) {
  std::vector<Record> records;
  const std::string port_text = std::to_string(port);
  DesktopSettings* gs = options_.settings;
  if (gs && gs->hasSchema(kProxySchema)) {
    const std::string base = kProxySchema;
    const std::pair<std::string, std::pair<const char*, std::string>> values[] = {
        {base + ".http", {"host", quoted("127.0.0.1")}},
        {base + ".http", {"port", port_text}},
        {base + ".https", {"host", quoted("127.0.0.1")}},
        {base + ".https", {"port", port_text}},
        {base + ".socks", {"host", quoted("")}},
        // The mode last: browsers that follow it see complete settings.
        {base, {"mode", quoted("manual")}},
    };
    for (const auto& [schema, kv] : values) {
      // Gives nothing when the user never set the key, which makes restore reset it to the
      // default.
      Result<std::optional<std::string>> theirs = gs->userValue(schema, kv.first);
      if (!theirs.isOk()) continue;  // a key this schema version lacks
      records.push_back({Kind::kGSettings, schema, kv.first, kv.second, *theirs});
    }
  }
  if (options_.kde) {
    const std::string path = options_.config_home + "/" + kKdeFile;
    std::optional<std::string> text = readText(path);
    // Marks whether kioslaverc existed: theirs is "" when it did and nothing when it did not.
    // putBack uses this to delete a file that apply created.
    records.push_back(
        {Kind::kKdeFile, "", kKdeFile, "", text ? std::optional<std::string>("") : std::nullopt});
    const std::string url = "http://127.0.0.1 " + port_text;
    const std::pair<const char*, std::string> values[] = {
        {"httpProxy", url}, {"httpsProxy", url}, {"socksProxy", ""}, {"ProxyType", "1"}};
    for (const auto& [key, value] : values) {
      // Nothing when the file or the key was absent.
      records.push_back(
          {Kind::kKde, "", key, value, text ? keyFileValue(*text, kKdeGroup, key) : std::nullopt});
    }
  }
  // For the environment file, theirs is its whole previous content, or nothing when it was absent.
  records.push_back({Kind::kFile, "", kEnvironmentFile, environmentEntry(port),
                     readText(options_.config_home + "/" + kEnvironmentFile)});
  return records;
}

namespace {

// Writes one line per record with six tab-separated fields; an absent key gives, for example,
// "kde\t\tProxyType\t1\tunset\t".
std::string serialise(const std::vector<DesktopProxy::Record>& records) {
  std::string out = std::string(kSavedHeader) + "\n";
  for (const auto& r : records) {
    const char* kind = r.kind == Kind::kGSettings ? "gsettings"
                       : r.kind == Kind::kKde     ? "kde"
                       : r.kind == Kind::kKdeFile ? "kde-file"
                                                  : "file";
    out += std::string(kind) + "\t" + escaped(r.schema) + "\t" + escaped(r.key) + "\t" +
           escaped(r.ours) + "\t" + (r.theirs ? "set\t" + escaped(*r.theirs) : "unset\t") + "\n";
  }
  return out;
}

Result<std::vector<DesktopProxy::Record>> parse(std::string_view text) {
  std::vector<std::string_view> lines = split(text, '\n');
  if (lines.empty() || lines[0] != kSavedHeader)
    return Status::corrupt("not a saved-settings file");
  std::vector<DesktopProxy::Record> records;
  for (size_t i = 1; i < lines.size(); ++i) {
    // Blank lines are skipped, including the empty piece after the final newline.
    if (lines[i].empty()) continue;
    std::vector<std::string_view> f = split(lines[i], '\t');
    // The "unset" form still ends with a tab, so every line has exactly six fields.
    if (f.size() != 6 || (f[4] != "set" && f[4] != "unset"))
      return Status::corrupt("line " + std::to_string(i + 1));
    DesktopProxy::Record r;
    if (f[0] == "gsettings")
      r.kind = Kind::kGSettings;
    else if (f[0] == "kde")
      r.kind = Kind::kKde;
    else if (f[0] == "kde-file")
      r.kind = Kind::kKdeFile;
    else if (f[0] == "file")
      r.kind = Kind::kFile;
    else
      return Status::corrupt("line " + std::to_string(i + 1));
    r.schema = unescaped(f[1]);
    r.key = unescaped(f[2]);
    r.ours = unescaped(f[3]);
    if (f[4] == "set") r.theirs = unescaped(f[5]);
    // Only the program's own files, below the configuration folder.
    if (r.kind == Kind::kFile && r.key != kEnvironmentFile)
      return Status::corrupt("line " + std::to_string(i + 1));
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

Status DesktopProxy::apply(uint16_t port) {
  std::lock_guard lock(mutex_);
  return applyLocked(port);
}

Status DesktopProxy::applyLocked(uint16_t port) {
  std::vector<Record> records;
  std::optional<std::string> saved_text = readText(savedFile());
  Result<std::vector<Record>> saved =
      saved_text ? parse(*saved_text) : Result<std::vector<Record>>(Status::notFound("none"));
  if (saved.isOk()) {
    // Applied before: what was there before protection stays the saved value.
    records = plan(port);
    for (Record& r : records)
      for (const Record& s : *saved)
        if (r.sameItem(s)) r.theirs = s.theirs;
    // Saved items missing from the new plan stay listed, so restore still covers them, for example
    // GSettings keys after the schema is gone.
    for (const Record& s : *saved) {
      bool kept = false;
      for (const Record& r : records) kept = kept || r.sameItem(s);
      if (!kept) records.push_back(s);
    }
  } else {
    // Detection runs only on a first apply; on a re-apply user_proxy_ keeps its earlier value.
    user_proxy_ = findUserProxy(port);
    if (user_proxy_ &&
        !(options_.chain_to_user_proxy && options_.chain_to_user_proxy(*user_proxy_)))
      return Status::ok();  // the user keeps their own proxy
    records = plan(port);
  }
  // The records are saved before any change, so a change that fails part way can still be undone
  // by restore.
  if (Status s = writeFileIn(savedFile(), serialise(records)); !s.isOk()) return s;

  Status failed;
  std::optional<std::string> kde_text;
  bool kde_changed = false;
  for (const Record& r : records) {
    // The first failure stops every later write.
    if (!failed.isOk()) break;
    switch (r.kind) {
      case Kind::kGSettings:
        if (options_.settings) failed = options_.settings->setValue(r.schema, r.key, r.ours);
        break;
      case Kind::kKde:
        // KDE keys are gathered into one text and written once after the loop.
        if (!kde_text) kde_text = readText(options_.config_home + "/" + kKdeFile).value_or("");
        *kde_text = setKeyFileValue(*kde_text, kKdeGroup, r.key, r.ours);
        kde_changed = true;
        break;
      case Kind::kKdeFile:
        break;
      case Kind::kFile:
        failed = writeFileIn(options_.config_home + "/" + r.key, r.ours);
        break;
    }
  }
  if (failed.isOk() && kde_changed)
    failed = writeFileIn(options_.config_home + "/" + kKdeFile, *kde_text);
  // The sync result is ignored here; only `failed` decides the outcome.
  if (options_.settings) (void)options_.settings->sync();
  if (failed.isOk()) return Status::ok();
  // Nothing half done: what was there goes back.
  if (putBack(records).isOk()) (void)removeIfThere(savedFile());
  return failed;
}

// Puts back only items that still hold ours; items the user has changed since are left alone.
// Every item is tried, and the first error is returned.
Status DesktopProxy::putBack(std::vector<Record>& records) {
  Status first;
  auto keep = [&](Status s) {
    if (first.isOk() && !s.isOk()) first = std::move(s);
  };
  const std::string kde_path = options_.config_home + "/" + kKdeFile;
  std::optional<std::string> kde_text = readText(kde_path);
  const std::optional<std::string> kde_before = kde_text;
  bool kde_absent_before = false;
  for (const Record& r : records) {
    switch (r.kind) {
      case Kind::kGSettings: {
        DesktopSettings* gs = options_.settings;
        if (!gs) break;
        Result<std::string> now = gs->value(r.schema, r.key);
        if (!now.isOk() || *now != r.ours) break;  // changed by the user since
        // When theirs is nothing, the key is reset to its default instead of set.
        keep(r.theirs ? gs->setValue(r.schema, r.key, *r.theirs) : gs->reset(r.schema, r.key));
        break;
      }
      case Kind::kKde:
        if (!kde_text || keyFileValue(*kde_text, kKdeGroup, r.key) != r.ours) break;
        *kde_text = setKeyFileValue(*kde_text, kKdeGroup, r.key, r.theirs);
        break;
      case Kind::kKdeFile:
        kde_absent_before = !r.theirs;
        break;
      case Kind::kFile: {
        const std::string path = options_.config_home + "/" + r.key;
        // An unreadable file compares unequal to ours and is left alone.
        if (readText(path) != r.ours) break;
        keep(r.theirs ? writeFileIn(path, *r.theirs) : removeIfThere(path));
        break;
      }
    }
  }
  // A kioslaverc that apply created and that now holds only groups is deleted; otherwise it is
  // rewritten only when its text changed.
  if (kde_text && kde_absent_before && withoutKeys(*kde_text)) {
    keep(removeIfThere(kde_path));
  } else if (kde_text && kde_text != kde_before) {
    keep(writeFileIn(kde_path, *kde_text));
  }
  if (options_.settings) keep(options_.settings->sync());
  return first;
}

Status DesktopProxy::restore() {
  std::lock_guard lock(mutex_);
  std::optional<std::string> text = readText(savedFile());
  // Without a saved file there is nothing to put back.
  if (!text) return Status::ok();
  Result<std::vector<Record>> records = parse(*text);
  if (!records.isOk()) {
    // Nothing can be put back from it; keeping it would block every later
    // apply's saving.
    (void)removeIfThere(savedFile());
    return records.status();
  }
  // The saved file is kept when putting back fails, so restore can be retried.
  if (Status s = putBack(*records); !s.isOk()) return s;
  return removeIfThere(savedFile());
}

namespace {

// One proxy as its source wrote it; nothing when the filter cannot forward
// to it.
std::optional<UpstreamProxy> forwardingProxy(std::string_view text, bool kde) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string authority(text);
  uint16_t default_port = 0;  // a bare "host" names no port
  if (size_t scheme = authority.find("://"); scheme != std::string::npos) {
    if (!equalsIgnoreAsciiCase(std::string_view(authority).substr(0, scheme), "http"))
      return std::nullopt;  // https, socks and others are not HTTP proxies
    authority.erase(0, scheme + 3);
    default_port = 80;
  }
  // KDE writes the port after a space.
  if (size_t space = authority.rfind(' '); kde && space != std::string::npos)
    authority[space] = ':';
  // Drops any path, so "p:3128/" gives "p:3128".
  authority = authority.substr(0, authority.find('/'));
  if (authority.find('@') != std::string::npos) return std::nullopt;  // no credentials are sent
  // GNOME joins an IPv6 address and the port without brackets.
  if (authority.find('[') == std::string::npos && authority.find(':') != authority.rfind(':')) {
    size_t last = authority.rfind(':');
    authority = "[" + authority.substr(0, last) + "]" + authority.substr(last);
  }
  UpstreamProxy proxy;
  // A bare host with no scheme and no port ends with port 0 and is refused.
  if (!net::splitAuthority(authority, default_port, &proxy.host, &proxy.port) || proxy.port == 0)
    return std::nullopt;
  return proxy;
}

}  // namespace

std::optional<UpstreamProxies> forwardingProxies(const UserProxy& proxy) {
  // A proxy given by an autoconfig script cannot be forwarded to.
  if (!proxy.autoconfig_url.empty()) return std::nullopt;
  const bool kde = proxy.source == "KDE";
  UpstreamProxies out;
  for (auto [text, field] :
       {std::pair{&proxy.http, &out.http}, std::pair{&proxy.https, &out.https}}) {
    if (text->empty()) continue;
    *field = forwardingProxy(*text, kde);
    // One entry that cannot be forwarded to rejects the whole proxy.
    if (!*field) return std::nullopt;
  }
  if (!out.http && !out.https) return std::nullopt;
  return out;
}

DesktopProxyOptions desktopProxyOptions(DesktopSettings* settings) {
  DesktopProxyOptions options;
  options.settings = settings;
  options.config_home = xdgConfigHome();
  const std::string desktop = environmentVariable("XDG_CURRENT_DESKTOP").value_or("");
  std::error_code ec;
  // KDE counts as present when XDG_CURRENT_DESKTOP mentions it or kioslaverc already exists.
  options.kde = desktop.find("KDE") != std::string::npos ||
                std::filesystem::exists(options.config_home + "/" + kKdeFile, ec);
  return options;
}

}  // namespace veltrisko::service
