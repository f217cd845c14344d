/*
 * Runs the rules command line: runRulesTool picks a command from args[0] and hands the whole
 * argument list to its runner, which parses its own options from args[1] on. build turns filter
 * lists into a base file, enciphered unless --plain is given. decrypt prints the records of an
 * enciphered base. match loads a block base, an optional allow base and an optional exception
 * list, then answers each request line from `in` with one "block" or "pass" line on `out`. Every
 * runner reports through Tool, so each error path is a single `return tool.fail(...)` or `return
 * tool.usage(...)`; publish is handed to runPublish with the error stream only.
 */
#include "tools/rules_tool.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "filter/decision.h"
#include "filter/request_info.h"
#include "filter/rule_file.h"
#include "filter/url_rule_list.h"
#include "filter/white_list.h"
#include "platform/files.h"
#include "tools/abp_convert.h"
#include "tools/match_input.h"
#include "tools/rules_publish.h"

namespace veltrisko {
namespace {

// Printed after every command-line error on the error stream, and on the output stream for help.
constexpr char kUsage[] =
    "usage: veltrisko-rules build [--plain] [--allow] [--key HEX] -o OUT LIST...\n"
    "       veltrisko-rules decrypt [--key HEX] FILE\n"
    "       veltrisko-rules match --block FILE [--allow FILE] [--exceptions FILE] [--good-ads]"
    " [--key HEX]\n"
    "       veltrisko-rules publish --out DIR [--version N] [--allow LIST]... [--key HEX]\n"
    "                               [--app-version N] [--update FILE --sign-key KEY.pem] LIST...\n";

// Carries the three streams for one run; the runners write only through these, so a caller can
// pass any FILE* it likes.
struct Tool {
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;

  // Writes one prefixed line to `err` and returns `code` unchanged, so it can end a runner in one
  // statement.
  int fail(int code, const std::string& message) const {
    std::fprintf(err, "veltrisko-rules: %s\n", message.c_str());
    return code;
  }
  // Adds the whole usage text after the message, so a usage error is never a single line on `err`;
  // it always returns kRulesExitUsage (2).
  int usage(const std::string& message) const {
    fail(kRulesExitUsage, message);
    std::fputs(kUsage, err);
    return kRulesExitUsage;
  }
  // A warning leaves the exit status alone and the run carries on.
  void warn(const std::string& message) const {
    std::fprintf(err, "veltrisko-rules: warning: %s\n", message.c_str());
  }
};

// Takes the value of an option that needs one; false when it is missing.
bool takeValue(const std::vector<std::string>& args, size_t& i, std::string& value) {
  // On success `i` is left on the value, so the caller's ++i steps past it. For args {"build",
  // "-o"} with i = 1, 1 + 1 >= 2 holds, so it fails and `i` stays 1.
  if (i + 1 >= args.size()) return false;
  value = args[++i];
  return true;
}

// On a bad hex string `code` gets the usage exit status and `key` keeps its old value; the caller
// returns `code`.
bool setKey(const Tool& tool, const std::string& hex, UrlBaseKey& key, int& code) {
  Result<std::array<uint8_t, 16>> parsed = parseKeyHex(hex);
  if (!parsed.isOk()) {
    code = tool.usage("--key: " + parsed.status().message());
    return false;
  }
  key = *parsed;
  return true;
}

// Options may come in any order and may repeat. A later --key or -o replaces an earlier one, and
// --allow cannot be turned off again. A lone "-" is not treated as an option, so it becomes a list
// name.
int runBuild(const Tool& tool, const std::vector<std::string>& args) {
  bool plain = false;
  BaseRole role = BaseRole::kBlock;
  UrlBaseKey key = kDefaultUrlBaseKey;
  std::string output;
  std::vector<std::string> lists;
  int code = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string value;
    if (args[i] == "--plain") {
      plain = true;
    } else if (args[i] == "--allow") {
      role = BaseRole::kAllow;
    } else if (args[i] == "--key") {
      if (!takeValue(args, i, value)) return tool.usage("--key needs a value");
      if (!setKey(tool, value, key, code)) return code;
    } else if (args[i] == "-o") {
      if (!takeValue(args, i, output)) return tool.usage("-o needs a file name");
    } else if (args[i].starts_with("-") && args[i] != "-") {
      return tool.usage("build: unknown option " + args[i]);
    } else {
      lists.push_back(args[i]);
    }
  }
  if (output.empty()) return tool.usage("build: -o OUT is required");
  if (lists.empty()) return tool.usage("build: no filter list given");

  // A null key asks for the plain record form instead of the enciphered one.
  Result<BuiltBase> built = buildUrlBase(lists, role, plain ? nullptr : &key);
  // The output file is written only after every list has converted, so a failed build leaves no
  // output file behind.
  if (!built.isOk()) return tool.fail(kRulesExitData, built.status().message());
  Status written = writeFileAtomically(output, built->bytes);
  if (!written.isOk()) return tool.fail(kRulesExitData, written.message());

  const AbpStats& stats = built->stats;
  // The counts go to `err`, so `out` stays empty; the per-kind report follows this summary line.
  std::fprintf(tool.err,
               "veltrisko-rules: %zu lines, %zu rules kept, %zu skipped -> %zu records in %s\n",
               stats.lines, stats.kept, stats.skippedTotal(), built->records, output.c_str());
  std::string report = stats.report();
  std::fputs(report.c_str(), tool.err);
  return 0;
}

// Loads a block or allow base for `match`/`decrypt`.
Result<std::shared_ptr<const UrlRuleList>> loadBase(const Tool& tool, const std::string& path,
                                                    const UrlBaseKey& key) {
  // The error_code overloads keep filesystem errors from throwing. When `exists` cannot check a
  // path it answers false, and the path is then reported as one that cannot be opened.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Status::notFound("cannot open " + path);
  if (std::filesystem::is_directory(path, ec)) {
    return Status::invalidArgument(path + " is a folder, not a base file");
  }
  std::filesystem::path p(path);
  // The name alone picks the format. A name ending in ".enc" goes through loadRuleFile, which also
  // reads the user file beside the base; any other name is read as plain record text.
  if (path.ends_with(".enc")) {
    // A bare name such as "b.dat.enc" has an empty parent, so "." stands in for the current
    // folder.
    std::filesystem::path folder = p.parent_path().empty() ? "." : p.parent_path();
    RuleFileLoad load = loadRuleFile(folder, p.filename().string(), key);
    // Only kCorrupt is downgraded to a warning; any other base failure ends the load with its own
    // status.
    if (load.base_status.code() == StatusCode::kCorrupt) {
      // As the filter loads it: no rules from the base, its user file still read.
      tool.warn(path + ": damaged base or wrong key (" + load.base_status.message() +
                "); loaded as empty, with its user file");
    } else if (!load.base_status.isOk()) {
      return load.base_status;
    }
    // A missing user file is the usual case and stays silent. Any other user-file error only
    // warns, and the rules already read are kept.
    if (!load.user_status.isOk() && load.user_status.code() != StatusCode::kNotFound) {
      tool.warn(load.user_status.message() + "; using the rules read so far");
    }
    return load.list;
  }
  // The read is capped at kMaxRuleFileBytes; readUserBase then parses the plain text into the
  // builder.
  Result<std::string> bytes = readFile(path, kMaxRuleFileBytes);
  if (!bytes.isOk()) return bytes.status();
  UrlRuleListBuilder builder;
  Status status = readUserBase(*bytes, builder);
  if (!status.isOk()) {
    // Plain bases load as the program loads user files: what was read so far stays.
    tool.warn(path + ": " + status.message() + "; using the " + std::to_string(builder.size()) +
              " rules read so far");
  }
  return builder.build();
}

// Reads an exception list in the format of white_list_antibanner.txt: one host per line, LF or
// CR LF, lines of 3 bytes or fewer ignored.
Status loadExceptions(const std::string& path, WhiteList& out) {
  // The folder check comes first so that a folder is named as such. A missing file's status is
  // replaced, so its message reads "cannot open PATH", the same wording the other match errors
  // use.
  if (isFolder(path)) return Status::invalidArgument(path + " is a folder, not an exception list");
  Status loaded = loadWhiteListFile(path, out);
  if (loaded.code() == StatusCode::kNotFound) return Status::notFound("cannot open " + path);
  return loaded;
}

// Accepts exactly one FILE. Unlike build, any argument starting with "-", a lone "-" included, is
// refused as an unknown option.
int runDecrypt(const Tool& tool, const std::vector<std::string>& args) {
  UrlBaseKey key = kDefaultUrlBaseKey;
  std::string path;
  int code = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string value;
    if (args[i] == "--key") {
      if (!takeValue(args, i, value)) return tool.usage("--key needs a value");
      if (!setKey(tool, value, key, code)) return code;
    } else if (args[i].starts_with("-")) {
      return tool.usage("decrypt: unknown option " + args[i]);
    } else if (!path.empty()) {
      return tool.usage("decrypt: one FILE only");
    } else {
      path = args[i];
    }
  }
  if (path.empty()) return tool.usage("decrypt: FILE is required");
  std::error_code ec;
  // A folder or an unreadable file counts as bad data (exit 1), not as a usage error.
  if (std::filesystem::is_directory(path, ec)) {
    return tool.fail(kRulesExitData, path + " is a folder, not a base file");
  }
  Result<std::string> bytes = readFile(path, kMaxRuleFileBytes);
  if (!bytes.isOk()) return tool.fail(kRulesExitData, bytes.status().message());
  UrlRuleListBuilder builder;
  // Unlike loadBase, a base that does not decipher is an error here, and no user file is read.
  Status status = readEncipheredBase(*bytes, key, builder);
  if (!status.isOk()) {
    return tool.fail(kRulesExitData,
                     path + ": damaged base or wrong key (" + status.message() + ")");
  }
  std::shared_ptr<const UrlRuleList> list = builder.build();
  // Records print in the list's order, one per line. Records the builder could not use were
  // counted rather than kept, and they are reported after the output.
  for (size_t i = 0; i < list->size(); ++i) {
    std::string_view text = list->ruleText(i);
    std::fwrite(text.data(), 1, text.size(), tool.out);
    std::fputc('\n', tool.out);
  }
  if (list->skippedCount() != 0) {
    tool.warn(std::to_string(list->skippedCount()) +
              " records the program cannot use are left out");
  }
  return 0;
}

// Every argument must be an option; FILE names come only as the values of --block, --allow or
// --exceptions.
int runMatch(const Tool& tool, const std::vector<std::string>& args) {
  UrlBaseKey key = kDefaultUrlBaseKey;
  std::string block_path, allow_path, exceptions_path;
  bool good_ads = false;
  int code = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string value;
    if (args[i] == "--block") {
      if (!takeValue(args, i, block_path)) return tool.usage("--block needs a file name");
    } else if (args[i] == "--allow") {
      if (!takeValue(args, i, allow_path)) return tool.usage("--allow needs a file name");
    } else if (args[i] == "--exceptions") {
      if (!takeValue(args, i, exceptions_path)) {
        return tool.usage("--exceptions needs a file name");
      }
    } else if (args[i] == "--good-ads") {
      good_ads = true;
    } else if (args[i] == "--key") {
      if (!takeValue(args, i, value)) return tool.usage("--key needs a value");
      if (!setKey(tool, value, key, code)) return code;
    } else {
      return tool.usage("match: unknown argument " + args[i]);
    }
  }
  if (block_path.empty()) return tool.usage("match: --block FILE is required");

  // Only block_list is always set; allow_list and white_list stay unset unless their options were
  // given. A failure to load any of the three ends the run before any input is read.
  FilterLists lists;
  Result<std::shared_ptr<const UrlRuleList>> block = loadBase(tool, block_path, key);
  if (!block.isOk()) return tool.fail(kRulesExitData, block.status().message());
  lists.block_list = *block;
  if (!allow_path.empty()) {
    Result<std::shared_ptr<const UrlRuleList>> allow = loadBase(tool, allow_path, key);
    if (!allow.isOk()) return tool.fail(kRulesExitData, allow.status().message());
    lists.allow_list = *allow;
  }
  if (!exceptions_path.empty()) {
    auto white = std::make_shared<WhiteList>();
    Status status = loadExceptions(exceptions_path, *white);
    if (!status.isOk()) return tool.fail(kRulesExitData, status.message());
    lists.white_list = std::move(white);
  }

  // Answers stream out in large writes; a person typing at a terminal sees each one at once.
  const bool interactive = ::isatty(::fileno(tool.out)) != 0;
  // Output to pipes and files is fully buffered in 64 KiB. The stream is given back its own buffer
  // at the end, before out_buffer is released on return.
  std::unique_ptr<char[]> out_buffer;
  if (!interactive) {
    constexpr size_t kOutBuffer = 1 << 16;
    out_buffer = std::make_unique<char[]>(kOutBuffer);
    std::setvbuf(tool.out, out_buffer.get(), _IOFBF, kOutBuffer);
  }
  // getline allocates `line` and grows it as needed; it is freed once, after the loop.
  char* line = nullptr;
  size_t capacity = 0;
  MatchRequest request;
  size_t number = 0;
  int result = 0;
  while (true) {
    // errno is cleared so that the end of input, where getline fails without setting it, can be
    // told apart from a read error, which also sets the stream's error flag.
    errno = 0;
    ssize_t n = ::getline(&line, &capacity, tool.in);
    if (n < 0) {
      if (errno != 0 && std::ferror(tool.in)) {
        result =
            tool.fail(kRulesExitData, std::string("cannot read input: ") + std::strerror(errno));
      }
      break;
    }
    ++number;
    std::string_view text(line, static_cast<size_t>(n));
    // Only the line feed is removed here; anything before it, such as a carriage return, is left
    // for parseMatchLine.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    Status parsed = parseMatchLine(text, request);
    if (!parsed.isOk()) {
      // The answers for earlier lines are flushed before the error is written, and reading stops
      // at the first bad line. Those answers stay on `out`, and the exit status is 1.
      std::fflush(tool.out);
      result =
          tool.fail(kRulesExitData, "line " + std::to_string(number) + ": " + parsed.message());
      break;
    }
    // `request` is reused across lines; parseMatchLine fills it again for each line.
    RequestInfo info(request.url, request.host, request.referer, request.type, request.site);
    Decision decision = decideRequest(lists, good_ads, info);
    // Any decision other than kBlock prints "pass".
    std::fputs(decision == Decision::kBlock ? "block\n" : "pass\n", tool.out);
    if (interactive) std::fflush(tool.out);
  }
  std::free(line);
  // This last flush surfaces write errors on buffered output. An earlier error keeps its own
  // message and status.
  if (std::fflush(tool.out) != 0 && result == 0) {
    result = tool.fail(kRulesExitData, std::string("cannot write output: ") + std::strerror(errno));
  }
  // Restores standard full buffering, so the stream no longer points into out_buffer.
  if (!interactive) std::setvbuf(tool.out, nullptr, _IOFBF, BUFSIZ);
  return result;
}

}  // namespace

// An empty argument list is a usage error. Help goes to `out` with status 0, and publish receives
// only the arguments and `err`.
int runRulesTool(const std::vector<std::string>& args, std::FILE* in, std::FILE* out,
                 std::FILE* err) {
  Tool tool{in, out, err};
  if (args.empty()) return tool.usage("a command is required");
  const std::string& command = args[0];
  if (command == "build") return runBuild(tool, args);
  if (command == "decrypt") return runDecrypt(tool, args);
  if (command == "match") return runMatch(tool, args);
  if (command == "publish") return runPublish(args, err);
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, out);
    return 0;
  }
  return tool.usage("unknown command " + command);
}

}  // namespace veltrisko
