/*
 * Unpacks a ZIP archive into a folder named after the archive below a target folder, and registers
 * my_unZipToFolder as the bridge entry for it. The bridge method checks for exactly two string
 * arguments, passes only the target folder through the optional path expansion and hands both
 * paths as UTF-8 to unZipToFolder. isSafeZipItemName is applied both to the folder name taken from
 * the archive and to every item name after backslashes are turned into slashes. Unpacking goes
 * item by item and stops at the first item that fails or is refused.
 */
#include "bridge/unzip_methods.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"
#include "bridge/dispatch.h"
#include "platform/files.h"

namespace veltrisko::bridge {
namespace {

// Archives made on Windows may separate folders with backslashes; on this
// system a backslash would otherwise be part of a file name.
std::string withSlashes(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace

// Splits on both separators and rejects any component that is exactly "..": "ok/../../x" fails on
// its second component, while "a..b.txt" and "..hidden" pass.
bool isSafeZipItemName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return false;
  // Only a letter followed by ':' at the start counts as a drive prefix; "ab:c.txt" passes because
  // its colon is at index 2.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  size_t start = 0;
  // The `<=` makes the last component (after the final separator) checked too; a name ending in a
  // separator leaves an empty last component, and then start passes the size and ends the loop.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool unZipToFolder(const std::string& archive_path, const std::string& target_folder,
                   int64_t max_item_size) {
  auto reader = zip::ZipArchiveReader::open(archive_path, {.max_item_size = max_item_size});
  if (!reader.isOk()) return false;
  // The item count is read from the index field of the info returned for -1, and that field bounds
  // the loop below.
  Result<zip::ZipItemInfo> count = (*reader)->itemInfo(-1);
  if (!count.isOk()) return false;

  size_t last_separator = archive_path.find_last_of("/\\");
  std::string last_component =
      last_separator == std::string::npos ? archive_path : archive_path.substr(last_separator + 1);
  size_t dot = last_component.rfind('.');
  // No dot gives an empty base name, so target becomes "<target_folder>//" and items land directly
  // in the target folder; "..zip" gives "." with the same effect.
  std::string base_name = dot == std::string::npos ? std::string() : last_component.substr(0, dot);
  // "...zip" names the folder ".." : the items would land beside the target.
  if (!isSafeZipItemName(base_name)) return false;
  std::string target = target_folder + "/" + base_name + "/";
  // createFolder makes one level only, so a target folder that does not exist yet, beyond that
  // single level, makes the call fail.
  if (!isFolder(target) && !createFolder(target)) return false;

  bool ok = true;
  // The `&& ok` condition ends the loop at the first failure, so items after a refused or failed
  // one are never written.
  for (int i = 0; i < count->index && ok; ++i) {
    Result<zip::ZipItemInfo> info = (*reader)->itemInfo(i);
    // An item whose info cannot be read is skipped and does not make the result false.
    if (!info.isOk()) continue;
    std::string name = withSlashes(info->name);
    if (!isSafeZipItemName(name)) {
      ok = false;
      continue;
    }
    std::string path = target + name;
    // Folder items are created one level each, so a file item under a folder the archive never
    // lists fails to extract.
    if (info->isDirectory()) {
      if (!isFolder(path) && !createFolder(path)) ok = false;
    } else if (!pathExists(path)) {
      // An existing file is left as it is and counts as done.
      if (!(*reader)->extract(i, path).isOk()) ok = false;
    }
  }
  (*reader)->close();
  return ok;
}

void registerUnzipMethods(MethodTable& table, UnzipMethodDeps deps) {
  table[dispidOf(u"my_unZipToFolder")] = [deps = std::move(deps)](const CallArgs& args,
                                                                  BridgeResult& result) {
    std::vector<std::u16string> strings;
    // getStringArgs demands exactly two arguments, both strings; anything else answers kBadParams
    // before any file is touched.
    if (!getStringArgs(args, 2, strings)) {
      setStringResult(result, kBadParams);
      return;
    }
    // Only the target folder is expanded; the archive path is used exactly as the page gave it.
    std::u16string folder = deps.expand_user_path ? deps.expand_user_path(strings[1]) : strings[1];
    setBoolResult(result,
                  unZipToFolder(utf16ToUtf8(strings[0]), utf16ToUtf8(folder), deps.max_item_size));
  };
}

}  // namespace veltrisko::bridge
