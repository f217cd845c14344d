/*
 * Reads Linux pseudo-files to derive two machine facts. rootFileSystemUuid takes the device number
 * and source of the last mount on "/" from a mountinfo table, then walks a by-uuid folder of links
 * in sorted order. It returns the first name whose target is that block device, or resolves to the
 * same path as the source. processorIdentification splits cpuinfo into blank-line-separated
 * entries, joins a fixed set of identification fields per entry and keeps one text per physical
 * package, in first-seen order. Both give "" when their input cannot be read.
 */
#include "platform/machine_facts.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace veltrisko {
namespace {

// Mount table fields escape blanks and backslashes as "\ooo".
std::string unescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash counts as an escape only when three more characters follow and all are octal
    // digits; otherwise it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view oct = s.substr(i + 1, 3);
      bool ok = true;
      for (char c : oct) ok = ok && c >= '0' && c <= '7';
      if (ok) {
        // For "\040": 0*64 + 4*8 + 0 = 32, a blank, so "/mnt\040x" becomes "/mnt x".
        out += char((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  // A path that does not resolve, for example a missing file or a dangling link, gives "".
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string rootFileSystemUuid(const std::string& mountinfo_path, const std::string& by_uuid_dir) {
  std::ifstream in(mountinfo_path);
  std::string line;
  std::string device_numbers, source;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, mount_point;
    // The first five fields are the mount id, parent id, major:minor, root and mount point;
    // shorter lines are skipped.
    if (!(fields >> id >> parent >> numbers >> root >> mount_point)) continue;
    if (unescapeMountField(mount_point) != "/") continue;
    std::string word;
    // Skips the optional fields, such as "shared:2 master:3", up to the "-" separator; the file
    // system type and source follow it.
    while (fields >> word && word != "-") {
    }
    std::string fs_type, src;
    if (!(fields >> fs_type >> src)) continue;
    // A later mount on "/" hides the earlier ones.
    device_numbers = numbers;
    source = unescapeMountField(src);
  }
  if (device_numbers.empty()) return {};
  unsigned major_number = 0, minor_number = 0;
  // For example "254:77" gives major 254 and minor 77; anything else yields "".
  if (std::sscanf(device_numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) return {};
  const dev_t root_dev = makedev(major_number, minor_number);
  // A source such as "rootfs" or "overlay" is not a path, so only the device-number match can
  // succeed.
  const std::string source_path = source.starts_with("/") ? realPath(source) : std::string();

  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(by_uuid_dir.c_str()),
                                          [](DIR* d) { return closedir(d); });
  if (!dir) return {};
  std::vector<std::string> names;
  while (dirent* e = readdir(dir.get()))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  // Sorting makes the answer independent of directory order when more than one name matches.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string target = realPath(by_uuid_dir + "/" + name);
    if (target.empty()) continue;
    struct stat st {};
    // A match by device number is tried first; a target that is not a block device can still match
    // through its resolved path below.
    if (stat(target.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == root_dev)
      return name;
    if (!source_path.empty() && target == source_path) return name;
  }
  return {};
}

std::string processorIdentification(const std::string& cpuinfo_path) {
  // The order here is the order of the values in the result: x86 fields first, then the ARM ones.
  static constexpr const char* kFields[] = {
      "vendor_id",        "cpu family",  "model",    "stepping",     "CPU implementer",
      "CPU architecture", "CPU variant", "CPU part", "CPU revision",
  };
  std::ifstream in(cpuinfo_path);
  std::string line;
  std::map<std::string, std::string> current;
  std::vector<std::pair<std::string, std::string>> packages;  // physical id -> text
  // Joins the present, non-empty kFields values of the finished entry with "-" and records the
  // text under its physical id. Only the first entry with any known field counts for each package.
  // Clears current for the next entry.
  auto finishEntry = [&] {
    if (current.empty()) return;
    std::string text;
    for (const char* field : kFields) {
      auto it = current.find(field);
      if (it == current.end() || it->second.empty()) continue;
      if (!text.empty()) text += '-';
      text += it->second;
    }
    // Entries without a "physical id", as on the ARM sample, all count as package "0".
    std::string package = current.count("physical id") ? current["physical id"] : "0";
    bool seen = false;
    // A vector with a linear search keeps packages in first-seen order, which a map would not.
    for (const auto& p : packages) seen = seen || p.first == package;
    if (!seen && !text.empty()) packages.emplace_back(package, text);
    current.clear();
  };
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    // A line holding only blanks or tabs also ends an entry.
    if (trimmed(line).empty()) {
      finishEntry();
      continue;
    }
    if (colon == std::string::npos) continue;
    std::string key = trimmed(std::string_view(line).substr(0, colon));
    // "model name" and the like are not "model"; keys are compared whole.
    current[key] = trimmed(std::string_view(line).substr(colon + 1));
  }
  // The last entry is often not followed by a blank line.
  finishEntry();
  std::string result;
  // Two packages give, for example, "GenuineIntel-6-158-10;GenuineIntel-6-85-4".
  for (const auto& p : packages) {
    if (!result.empty()) result += ';';
    result += p.second;
  }
  return result;
}

}  // namespace veltrisko
