#include "netfilter/proc_net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

namespace veltrisko {
namespace {

// Address bytes as the kernel prints them in /proc/net/tcp*: each 32-bit word
// in host byte order, as 8 hex digits.
bool procHexToBytes(std::string_view hex, uint8_t* out, size_t bytes) {
  if (hex.size() != bytes * 2) return false;
  for (size_t word = 0; word < bytes / 4; ++word) {
    uint32_t v = 0;
    for (size_t i = 0; i < 8; ++i) {
      char c = hex[word * 8 + i];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + uint32_t(d);
    }
    std::memcpy(out + word * 4, &v, 4);
  }
  return true;
}

struct Key {
  std::array<uint8_t, 16> addr{};
  size_t len = 0;
  uint16_t port = 0;
};

bool makeKey(const std::string& text, uint16_t port, Key* key) {
  key->port = port;
  if (inet_pton(AF_INET, text.c_str(), key->addr.data()) == 1) {
    key->len = 4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), key->addr.data()) == 1) {
    key->len = 16;
    return true;
  }
  return false;
}

// IPv4 as IPv4-mapped IPv6, for matching in /proc/net/tcp6.
Key mapped(const Key& k) {
  if (k.len != 4) return k;
  Key m;
  m.len = 16;
  m.port = k.port;
  m.addr[10] = m.addr[11] = 0xff;
  std::memcpy(&m.addr[12], k.addr.data(), 4);
  return m;
}

bool matches(std::string_view field, const Key& k) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  uint8_t bytes[16];
  if (!procHexToBytes(field.substr(0, colon), bytes, k.len)) return false;
  if (std::memcmp(bytes, k.addr.data(), k.len) != 0) return false;
  unsigned port = 0;
  for (char c : field.substr(colon + 1)) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    port = port * 16 + unsigned(d);
  }
  return port == k.port;
}

uint64_t findInode(const char* table, const Key& local, const Key& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    // sl local rem st queues tr retrnsmt uid timeout inode
    std::string_view rest(line);
    std::string_view cols[10];
    size_t n = 0;
    size_t pos = 0;
    while (n < 10 && pos < rest.size()) {
      size_t b = rest.find_first_not_of(' ', pos);
      if (b == std::string_view::npos) break;
      size_t e = rest.find(' ', b);
      if (e == std::string_view::npos) e = rest.size();
      cols[n++] = rest.substr(b, e - b);
      pos = e;
    }
    if (n < 10) continue;
    if (matches(cols[1], local) && matches(cols[2], remote)) {
      uint64_t inode = 0;
      for (char c : cols[9]) {
        if (c < '0' || c > '9') return 0;
        inode = inode * 10 + uint64_t(c - '0');
      }
      return inode;
    }
  }
  return 0;
}

bool isNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

uint32_t findInodeOwner(uint64_t inode) {
  char want[64];
  int want_len = std::snprintf(want, sizeof want, "socket:[%llu]", (unsigned long long)inode);
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  uint32_t owner = 0;
  while (owner == 0) {
    dirent* pe = readdir(proc);
    if (!pe) break;
    if (!isNumber(pe->d_name)) continue;
    std::string fd_dir = std::string("/proc/") + pe->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* fe = readdir(fds)) {
      if (!isNumber(fe->d_name)) continue;
      char target[64];
      std::string link = fd_dir + "/" + fe->d_name;
      ssize_t len = readlink(link.c_str(), target, sizeof target);
      if (len == want_len && std::memcmp(target, want, size_t(len)) == 0) {
        owner = static_cast<uint32_t>(std::strtoul(pe->d_name, nullptr, 10));
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return owner;
}

}  // namespace

uint32_t findSocketOwner(const std::string& local_address, uint16_t local_port,
                         const std::string& remote_address, uint16_t remote_port) {
  Key local, remote;
  if (!makeKey(local_address, local_port, &local) || !makeKey(remote_address, remote_port, &remote))
    return 0;
  uint64_t inode = 0;
  if (local.len == 4 && remote.len == 4) inode = findInode("/proc/net/tcp", local, remote);
  if (inode == 0) inode = findInode("/proc/net/tcp6", mapped(local), mapped(remote));
  return inode ? findInodeOwner(inode) : 0;
}

std::optional<std::string> processImagePath(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t len = readlink(link.c_str(), buf.data(), buf.size());
  if (len <= 0 || size_t(len) >= buf.size()) return std::nullopt;
  buf.resize(size_t(len));
  return buf;
}

}  // namespace veltrisko
