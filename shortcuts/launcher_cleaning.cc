#include "shortcuts/launcher_cleaning.h"

#include <algorithm>
#include <vector>

#include "platform/files.h"

namespace veltrisko {
namespace {

// One argument of an Exec value: its bytes [begin, end), quotes included.
struct ExecArgument {
  size_t begin;
  size_t end;
  bool quoted;
};

// Splits an Exec value into its arguments; nothing when it is not in the
// desktop entry form.
std::optional<std::vector<ExecArgument>> splitExec(std::string_view exec) {
  std::vector<ExecArgument> args;
  size_t i = 0;
  const size_t n = exec.size();
  while (i < n) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    size_t j = i;
    if (exec[i] == '"') {
      for (j = i + 1; j < n && exec[j] != '"'; ++j) {
        if (exec[j] == '\\') ++j;  // the escaped character
      }
      if (j >= n) return std::nullopt;  // unclosed quote
      ++j;
      if (j < n && exec[j] != ' ') return std::nullopt;  // "a"b
      args.push_back({i, j, true});
    } else {
      for (; j < n && exec[j] != ' '; ++j) {
        if (exec[j] == '"') return std::nullopt;  // quote inside a plain argument
      }
      args.push_back({i, j, false});
    }
    i = j;
  }
  return args;
}

// The text of an argument as the program receives it (escapes undone).
std::string unquote(std::string_view arg, bool quoted) {
  if (!quoted) return std::string(arg);
  std::string text;
  for (size_t i = 1; i + 1 < arg.size(); ++i) {
    if (arg[i] == '\\' && i + 2 < arg.size()) ++i;
    text.push_back(arg[i]);
  }
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// `text` without its web addresses: "http://" or "https://", then at least
// one character up to a blank, the end or a field code ("%%" is a literal
// percent sign and belongs to the address).
std::string removeWebAddresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    size_t scheme = startsWith(rest, "http://") ? 7 : startsWith(rest, "https://") ? 8 : 0;
    size_t end = i + scheme;
    if (scheme != 0) {
      while (end < text.size() && text[end] != ' ') {
        if (text[end] == '%') {
          if (end + 1 < text.size() && text[end + 1] == '%') {
            end += 2;
            continue;
          }
          break;  // a field code
        }
        ++end;
      }
    }
    if (scheme != 0 && end > i + scheme) {
      i = end;  // the address goes
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

bool isLauncherBrowser(std::string_view program) {
  size_t slash = program.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return std::find(kLauncherBrowsers.begin(), kLauncherBrowsers.end(), name) !=
         kLauncherBrowsers.end();
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Groups whose Exec starts the program: the entry itself and its actions
// (the "New Window" items of a dock or menu).
bool isLaunchGroup(std::string_view group) {
  return group == "Desktop Entry" || startsWith(group, "Desktop Action ");
}

}  // namespace

std::optional<std::string> cleanExecValue(std::string_view exec) {
  std::optional<std::vector<ExecArgument>> args = splitExec(exec);
  if (!args || args->size() < 2) return std::nullopt;
  const ExecArgument& program = args->front();
  if (!isLauncherBrowser(
          unquote(exec.substr(program.begin, program.end - program.begin), program.quoted)))
    return std::nullopt;

  std::string out(exec.substr(0, args->at(1).begin));
  bool changed = false;
  for (size_t k = 1; k < args->size(); ++k) {
    const ExecArgument& arg = (*args)[k];
    std::string_view raw = exec.substr(arg.begin, arg.end - arg.begin);
    std::string_view inner = arg.quoted ? raw.substr(1, raw.size() - 2) : raw;
    std::string cleaned = removeWebAddresses(inner);
    if (cleaned.size() != inner.size()) {
      changed = true;
      if (arg.quoted && !cleaned.empty()) cleaned = '"' + cleaned + '"';
    } else {
      cleaned = std::string(raw);
    }
    out += cleaned;
    const size_t next = k + 1 < args->size() ? (*args)[k + 1].begin : exec.size();
    out += exec.substr(arg.end, next - arg.end);  // the blanks after it
  }
  if (!changed) return std::nullopt;
  return out;
}

std::optional<std::string> cleanDesktopEntry(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  std::string_view group;
  size_t start = 0;
  while (start < text.size()) {
    size_t newline = text.find('\n', start);
    size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;

    std::string_view body = line;  // the line without its end
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    std::string_view content = trimBlanks(body);
    if (!content.empty() && content.front() == '[') {
      size_t close = content.find(']');
      group = close == std::string_view::npos ? std::string_view() : content.substr(1, close - 1);
    } else if (isLaunchGroup(group) && !content.empty() && content.front() != '#') {
      size_t eq = body.find('=');
      if (eq != std::string_view::npos && trimBlanks(body.substr(0, eq)) == "Exec") {
        size_t value_start = eq + 1;
        while (value_start < body.size() && (body[value_start] == ' ' || body[value_start] == '\t'))
          ++value_start;
        if (std::optional<std::string> cleaned = cleanExecValue(body.substr(value_start))) {
          out.append(body.substr(0, value_start));
          out.append(*cleaned);
          out.append(line.substr(body.size()));  // the line end as it was
          changed = true;
          continue;
        }
      }
    }
    out.append(line);
  }
  if (!changed) return std::nullopt;
  return out;
}

Result<bool> cleanLauncherFile(const std::string& path) {
  Result<FileInfo> info = fileInfo(path);
  if (!info) return Status::ioError(info.status().message());
  // A link points outside the folder (often at a system launcher); a file
  // nobody may write is read-only by the user's choice.
  if (info->kind != FileKind::kRegular)
    return Status::invalidArgument(path + ": not a regular file");
  if ((info->mode & 0222) == 0) return Status::permissionDenied(path + ": read-only");
  if (info->size > kMaxLauncherBytes) return Status::invalidArgument(path + ": too large");
  Result<std::string> text = readFile(path, kMaxLauncherBytes);
  if (!text) return text.status();
  std::optional<std::string> cleaned = cleanDesktopEntry(*text);
  if (!cleaned) return false;
  if (Status s = writeFileAtomically(path, *cleaned); !s.isOk()) return s;
  return true;
}

}  // namespace veltrisko
