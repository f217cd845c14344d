/*
 * Finds the process that owns a TCP connection. The address texts become Keys. The socket's inode
 * comes from a sock_diag query, or else from a scan of /proc/net/tcp and tcp6. Then /proc/<pid>/fd
 * links are searched for "socket:[inode]". A mutex-guarded list of the last owners found is tried
 * before the full /proc scan. processImagePath reads the /proc/<pid>/exe link.
 */
#include "netfilter/proc_net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string_view>

namespace veltrisko {
namespace {

// Address bytes as the kernel prints them in /proc/net/tcp*: each 32-bit word
// in host byte order, as 8 hex digits.
bool procHexToBytes(std::string_view hex, uint8_t* out, size_t bytes) {
  // Two hex digits per byte: 8 for an IPv4 address, 32 for IPv6. Only digits and uppercase A-F are
  // accepted.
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

// addr holds 4 or 16 meaningful bytes, as len says; port is in host order.
struct Key {
  std::array<uint8_t, 16> addr{};
  size_t len = 0;
  uint16_t port = 0;
};

// IPv4 is tried first; text that is neither numeric IPv4 nor IPv6, such as a host name, gives
// false.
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
  // IPv6 keys come back unchanged. An IPv4 key becomes ::ffff:a.b.c.d: bytes 10 and 11 are 0xff
  // and bytes 12 to 15 are the address.
  if (k.len != 4) return k;
  Key m;
  m.len = 16;
  m.port = k.port;
  m.addr[10] = m.addr[11] = 0xff;
  std::memcpy(&m.addr[12], k.addr.data(), 4);
  return m;
}

// A field is "ADDR:PORT" in hex. The address is parsed at the key's length, so a 4-byte key never
// matches a 32-digit field. The port is read as hex, so "0050" is 80.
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

// Returns 0 when the file cannot be read, when no line matches, or when the matching line's inode
// has a non-digit.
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
    // Splits on runs of spaces into at most 10 columns; cols[9] is the inode. Shorter lines are
    // skipped.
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

// True when process `pid` has a descriptor naming `want` ("socket:[inode]").
bool processHoldsSocket(const char* pid, const char* want, int want_len) {
  std::string fd_dir = std::string("/proc/") + pid + "/fd";
  DIR* fds = opendir(fd_dir.c_str());
  if (!fds) return false;
  bool found = false;
  while (dirent* fe = readdir(fds)) {
    if (!isNumber(fe->d_name)) continue;
    char target[64];
    std::string link = fd_dir + "/" + fe->d_name;
    ssize_t len = readlink(link.c_str(), target, sizeof target);
    if (len == want_len && std::memcmp(target, want, size_t(len)) == 0) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

// Connections come mostly from the same few processes (a browser's network
// process), so the owners found last are asked first, before a full scan.
std::mutex recent_mu;
std::deque<uint32_t> recent_owners;
constexpr size_t kRecentOwners = 8;

// Moves the pid to the front, removing any earlier copy so it is listed once, and keeps at most 8.
void rememberOwner(uint32_t pid) {
  std::lock_guard lock(recent_mu);
  std::erase(recent_owners, pid);
  recent_owners.push_front(pid);
  if (recent_owners.size() > kRecentOwners) recent_owners.pop_back();
}

uint32_t findInodeOwner(uint64_t inode) {
  char want[64];
  int want_len = std::snprintf(want, sizeof want, "socket:[%llu]", (unsigned long long)inode);
  // The list is copied under the lock and probed without it, because each probe reads a directory.
  // rememberOwner takes the lock again on a hit.
  std::deque<uint32_t> recent;
  {
    std::lock_guard lock(recent_mu);
    recent = recent_owners;
  }
  for (uint32_t pid : recent) {
    if (processHoldsSocket(std::to_string(pid).c_str(), want, want_len)) {
      rememberOwner(pid);
      return pid;
    }
  }
  // The first numeric /proc entry holding the socket wins; 0 when none does or /proc cannot be
  // opened.
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  uint32_t owner = 0;
  while (dirent* pe = readdir(proc)) {
    if (!isNumber(pe->d_name)) continue;
    if (processHoldsSocket(pe->d_name, want, want_len)) {
      owner = static_cast<uint32_t>(std::strtoul(pe->d_name, nullptr, 10));
      break;
    }
  }
  closedir(proc);
  if (owner) rememberOwner(owner);
  return owner;
}

// Asks the kernel (sock_diag) for the inode of the one TCP socket with this
// local and remote end: a lookup by address, where /proc/net/tcp lists every
// socket of the machine. 0 when the kernel does not answer.
uint64_t diagInode(const Key& local, const Key& remote) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return 0;
  // A one-second receive timeout: a kernel that never replies gives 0 after a second instead of
  // blocking the caller.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = local.len == 4 ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // All TCP states are requested; INET_DIAG_NOCOOKIE below makes the lookup go by the addresses
  // and ports alone.
  message.request.idiag_states = ~0u;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = htons(local.port);
  id.idiag_dport = htons(remote.port);
  std::memcpy(id.idiag_src, local.addr.data(), local.len);
  std::memcpy(id.idiag_dst, remote.addr.data(), remote.len);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  uint64_t inode = 0;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) == ssize_t(sizeof message)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, size_t(n));
         h = NLMSG_NEXT(h, n)) {
      // Any other message type, such as an error reply, ends the search with inode still 0.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
      const inet_diag_msg* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (msg->id.idiag_sport == htons(local.port) && msg->id.idiag_dport == htons(remote.port)) {
        inode = msg->idiag_inode;
        break;
      }
    }
  }
  close(fd);
  return inode;
}

}  // namespace

uint32_t findSocketOwner(const std::string& local_address, uint16_t local_port,
                         const std::string& remote_address, uint16_t remote_port) {
  Key local, remote;
  if (!makeKey(local_address, local_port, &local) || !makeKey(remote_address, remote_port, &remote))
    return 0;
  // An IPv4 end paired with an IPv6 end gives 0 without a lookup.
  if (local.len != remote.len) return 0;
  uint64_t inode = diagInode(local, remote);
  // IPv4 is looked for in /proc/net/tcp first. IPv4 that is still missing, and any IPv6, are
  // looked for in /proc/net/tcp6, with IPv4 in its mapped form.
  if (inode == 0 && local.len == 4) inode = findInode("/proc/net/tcp", local, remote);
  if (inode == 0) inode = findInode("/proc/net/tcp6", mapped(local), mapped(remote));
  return inode ? findInodeOwner(inode) : 0;
}

std::optional<std::string> processImagePath(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t len = readlink(link.c_str(), buf.data(), buf.size());
  // A link that fills the whole 4096-byte buffer may have been cut off, so it counts as failure.
  if (len <= 0 || size_t(len) >= buf.size()) return std::nullopt;
  buf.resize(size_t(len));
  return buf;
}

}  // namespace veltrisko
