#include "bridge/filter_methods.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/paths.h"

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
         (tab == ListTab::kAntibanner ? kAntibannerListFile : kAntifishListFile);
}

// Tab "0" keeps entries in UTF-8; tab "1" keeps the low eight bits of each
// UTF-16 code unit, one byte each.
std::string encodeEntry(ListTab tab, std::u16string_view entry) {
  if (tab == ListTab::kAntibanner) return utf16ToUtf8(entry);
  std::string bytes;
  bytes.reserve(entry.size());
  for (char16_t unit : entry) bytes.push_back(static_cast<char>(unit & 0xFF));
  return bytes;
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

enum class ReadOutcome { kRead, kMissing, kFailed };

ReadOutcome readWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::kMissing : ReadOutcome::kFailed;
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadOutcome::kFailed;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  out = std::move(content);
  return ReadOutcome::kRead;
}

void addExceptionEntry(const FilterMethodDeps& deps, ListTab tab, std::u16string_view entry) {
  if (deps.list_folder.empty()) return;
  std::string path = listPath(deps, tab);
  std::string content;
  if (readWholeFile(path, content) == ReadOutcome::kFailed) return;
  content += toCrLf(encodeEntry(tab, entry) + "\n");
  // The list is rewritten whole, so a crash leaves the old or the new list;
  // a failure leaves the old one and the page is told nothing.
  (void)writeFileAtomically(path, content);
}

void deleteExceptionEntry(const FilterMethodDeps& deps, ListTab tab, std::u16string_view entry) {
  if (deps.list_folder.empty()) return;
  std::string path = listPath(deps, tab);
  std::string bytes;
  // A missing file becomes an empty one; a file that exists but cannot be
  // read is left alone rather than emptied.
  if (readWholeFile(path, bytes) == ReadOutcome::kFailed) return;
  std::string text = fromCrLf(bytes);
  std::string narrow_entry = tab == ListTab::kAntifish ? encodeEntry(tab, entry) : std::string();

  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // Lines of any length are compared whole.
    bool matches = tab == ListTab::kAntibanner ? utf8ToUtf16(line) == entry : line == narrow_entry;
    if (matches) continue;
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

  table[kDispidGetTrafficIO] = [deps](const CallArgs&, BridgeResult& result) {
    setCounterResult(result, deps->traffic_bytes);
  };
  table[kDispidGetCountBlockURL] = [deps](const CallArgs&, BridgeResult& result) {
    setCounterResult(result, deps->blocked_url_count);
  };
  table[kDispidGetCountAntifishURL] = [deps](const CallArgs&, BridgeResult& result) {
    setCounterResult(result, deps->antiphish_url_count);
  };
  table[kDispidGetCountAntifishBlockURL] = [deps](const CallArgs&, BridgeResult& result) {
    setCounterResult(result, deps->antiphish_block_count);
  };

  table[kDispidAddExeptionList] = [deps](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> strings;
    if (!getStringArgs(args, 2, strings)) return setStringResult(result, kBadParams);
    ListTab tab;
    if (tabFromText(strings[0], tab)) addExceptionEntry(*deps, tab, strings[1]);
  };
  table[kDispidDeleteExeptionList] = [deps](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> strings;
    if (!getStringArgs(args, 2, strings)) return setStringResult(result, kBadParams);
    ListTab tab;
    if (tabFromText(strings[0], tab)) deleteExceptionEntry(*deps, tab, strings[1]);
  };

  table[kDispidSendMessage] = [deps](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> strings;
    if (!getStringArgs(args, 1, strings)) return setStringResult(result, kBadParams);
    const std::u16string& command = strings[0];
    if (command == u"WM_NCLBUTTONDOWN") {
      if (deps->start_window_drag) deps->start_window_drag();
    } else if (command == u"UPDATE_RULES") {
      post(*deps, kWmFilterUpdateRules);
    } else if (command == u"UPDATE_WHITELIST") {
      post(*deps, kWmFilterUpdateWhitelist);
    }
  };

  table[kDispidSendCopyText] = [deps](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> strings;
    if (!getStringArgs(args, 1, strings)) return setStringResult(result, kBadParams);
    // The clipboard takes a zero-terminated text: it ends at the first NUL.
    std::u16string_view text = strings[0];
    text = text.substr(0, text.find(u'\0'));
    if (deps->copy_text) deps->copy_text(text);
  };

  table[kDispidRefresh] = [deps](const CallArgs&, BridgeResult&) {
    if (deps->refresh_page) deps->refresh_page();
  };
  table[kDispidUpdateOptions] = [deps](const CallArgs&, BridgeResult&) {
    post(*deps, kWmFilterUpdateOptions);
  };
}

}  // namespace veltrisko::bridge
