#include "bridge/filter_methods.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "bridge/dispatch.h"
#include "filter/white_list.h"
#include "platform/files.h"

namespace veltrisko::bridge {
namespace {

enum class ListTab { kAntibanner, kAntifish };

bool tabFromText(std::u16string_view tab, ListTab& out) {
  if (tab == u"0") {
    out = ListTab::kAntibanner;
    return true;
  }
  if (tab == u"1") {
    out = ListTab::kAntifish;
    return true;
  }
  return false;
}

std::string listPath(const FilterMethodDeps& deps, ListTab tab) {
  return deps.list_folder + "/" +
         std::string(tab == ListTab::kAntibanner ? kWhiteListFile : kAntifishListFile);
}

// The list files are text files with CR LF line ends: every line feed
// written is stored as CR LF, and a CR LF pair read is one line feed. A
// lone CR stays as it is.
std::string toCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string fromCrLf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out.push_back(bytes[i]);
  }
  return out;
}

// The list's bytes; a missing list reads as empty. Nothing when it exists
// but cannot be read: it is then left alone rather than rewritten.
std::optional<std::string> readList(const std::string& path) {
  Result<std::string> bytes = readFile(path);
  if (bytes) return std::move(*bytes);
  if (bytes.status().code() == StatusCode::kNotFound) return std::string();
  return std::nullopt;
}

void addExceptionEntry(const FilterMethodDeps& deps, ListTab tab, std::u16string_view entry) {
  if (deps.list_folder.empty()) return;
  std::string path = listPath(deps, tab);
  std::optional<std::string> content = readList(path);
  if (!content) return;
  // Both lists hold UTF-8, as the page reads them back (my_readFile decodes
  // UTF-8): one byte per character would lose every letter beyond Latin-1.
  *content += toCrLf(utf16ToUtf8(entry) + "\n");
  // The list is rewritten whole, so a crash leaves the old or the new list;
  // a failure leaves the old one and the page is told nothing.
  (void)writeFileAtomically(path, *content);
}

void deleteExceptionEntry(const FilterMethodDeps& deps, ListTab tab, std::u16string_view entry) {
  if (deps.list_folder.empty()) return;
  std::string path = listPath(deps, tab);
  // A missing file becomes an empty one.
  std::optional<std::string> bytes = readList(path);
  if (!bytes) return;
  std::string text = fromCrLf(*bytes);

  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // Lines of any length are compared whole.
    if (utf8ToUtf16(line) == entry) continue;
    kept.append(line);
    kept.push_back('\n');
  }
  (void)writeFileAtomically(path, toCrLf(kept));
}

void setCounterResult(BridgeResult& result, const std::function<uint64_t()>& counter) {
  uint64_t value = counter ? counter() : 0;
  setStringResultUtf8(result, std::to_string(value));
}

void post(const FilterMethodDeps& deps, uint32_t message) {
  if (deps.post_filter_message) deps.post_filter_message(message);
}

}  // namespace

void registerFilterMethods(MethodTable& table, FilterMethodDeps deps_in) {
  auto deps = std::make_shared<const FilterMethodDeps>(std::move(deps_in));

  table[dispidOf(u"my_GetTrafficIO")] = [deps](const CallArgs&, BridgeResult& result) {
    setCounterResult(result, deps->traffic_bytes);
  };
  table[dispidOf(u"my_GetCountBlockURL")] = [deps](const CallArgs&, BridgeResult& result) {
    setCounterResult(result, deps->blocked_url_count);
  };
  table[dispidOf(u"my_GetCountAntifishURL")] = [deps](const CallArgs&, BridgeResult& result) {
    setCounterResult(result, deps->antiphish_url_count);
  };
  table[dispidOf(u"my_GetCountAntifishBlockURL")] = [deps](const CallArgs&, BridgeResult& result) {
    setCounterResult(result, deps->antiphish_block_count);
  };

  table[dispidOf(u"my_addExeptionList")] = [deps](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> strings;
    if (!getStringArgs(args, 2, strings)) return setStringResult(result, kBadParams);
    ListTab tab;
    if (tabFromText(strings[0], tab)) addExceptionEntry(*deps, tab, strings[1]);
  };
  table[dispidOf(u"my_deleteExeptionList")] = [deps](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> strings;
    if (!getStringArgs(args, 2, strings)) return setStringResult(result, kBadParams);
    ListTab tab;
    if (tabFromText(strings[0], tab)) deleteExceptionEntry(*deps, tab, strings[1]);
  };

  table[dispidOf(u"api_sendMessage")] = [deps](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> strings;
    if (!getStringArgs(args, 1, strings)) return setStringResult(result, kBadParams);
    const std::u16string& command = strings[0];
    if (command == u"WM_NCLBUTTONDOWN") {
      if (deps->start_window_drag) deps->start_window_drag();
    } else if (command == u"UPDATE_RULES") {
      post(*deps, WM_FILTER_UPDATE_RULES);
    } else if (command == u"UPDATE_WHITELIST") {
      post(*deps, WM_FILTER_UPDATE_WHITELIST);
    }
  };

  table[dispidOf(u"sendCopyText")] = [deps](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> strings;
    if (!getStringArgs(args, 1, strings)) return setStringResult(result, kBadParams);
    // The clipboard takes a zero-terminated text: it ends at the first NUL.
    std::u16string_view text = strings[0];
    text = text.substr(0, text.find(u'\0'));
    if (deps->copy_text) deps->copy_text(text);
  };

  table[dispidOf(u"my_refresh")] = [deps](const CallArgs&, BridgeResult&) {
    if (deps->refresh_page) deps->refresh_page();
  };
  table[dispidOf(u"my_updateOptions")] = [deps](const CallArgs&, BridgeResult&) {
    post(*deps, WM_FILTER_UPDATE_OPTIONS);
  };
}

}  // namespace veltrisko::bridge
