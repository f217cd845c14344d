#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sock_diag.h"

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
  bool any_port = false;  // the address alone is compared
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
  m.any_port = k.any_port;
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
  return k.any_port || port == k.port;
}

// Calls `found` for each open socket (one with an inode) in one of the
// /proc/net/tcp files whose ends match `local` and `remote`, until it
// answers false.
template <typename Found>
void forEachSocket(const char* table, const Key& local, const Key& remote, Found found) {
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
    if (!matches(cols[1], local) || !matches(cols[2], remote)) continue;
    SocketIdentity socket;
    auto inode = std::from_chars(cols[9].data(), cols[9].data() + cols[9].size(), socket.inode);
    auto uid = std::from_chars(cols[7].data(), cols[7].data() + cols[7].size(), socket.uid);
    // A line without an inode is a closing socket (TIME_WAIT): no process owns it.
    if (inode.ec == std::errc() && uid.ec == std::errc() && socket.inode != 0 && !found(socket))
      return;
  }
}

// Looks `local` and `remote` up in one of the /proc/net/tcp files.
std::optional<SocketIdentity> findInode(const char* table, const Key& local, const Key& remote) {
  std::optional<SocketIdentity> first;
  forEachSocket(table, local, remote, [&](const SocketIdentity& socket) {
    first = socket;
    return false;
  });
  return first;
}

// The 16-byte form of an address: IPv4 as IPv4-mapped IPv6.
std::array<uint8_t, 16> wideAddress(int family, const void* addr) {
  std::array<uint8_t, 16> wide{};
  if (family == AF_INET) {
    wide[10] = wide[11] = 0xff;
    std::memcpy(&wide[12], addr, 4);
  } else {
    std::memcpy(wide.data(), addr, 16);
  }
  return wide;
}

enum class DiagAnswer { kFound, kAbsent, kFailed };

// Set once the kernel has answered a query with a socket: from then on "no
// such socket" is an answer, where before it may mean that the kernel lacks
// TCP socket diagnostics (it says ENOENT for both).
std::atomic<bool> diag_answers{false};

// A netlink socket for socket-diagnostics queries, one per thread so that
// queries neither share replies nor pay for a socket each.
class DiagChannel {
 public:
  DiagChannel() = default;
  DiagChannel(const DiagChannel&) = delete;
  DiagChannel& operator=(const DiagChannel&) = delete;
  ~DiagChannel() { reset(); }

  // Asks the kernel for the one TCP socket with this local and remote end: a
  // lookup by address, where /proc/net/tcp lists every socket of the machine.
  DiagAnswer query(const Key& local, const Key& remote, SocketIdentity* found) {
    if (fd_ < 0 && !open()) return DiagAnswer::kFailed;
    TcpDiagRequest message = tcpDiagRequest(local.len == 4 ? AF_INET : AF_INET6, ~0u, 0, ++seq_);
    inet_diag_sockid& id = message.request.id;
    id.idiag_sport = htons(local.port);
    id.idiag_dport = htons(remote.port);
    std::memcpy(id.idiag_src, local.addr.data(), local.len);
    std::memcpy(id.idiag_dst, remote.addr.data(), remote.len);
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!sendTcpDiagRequest(fd_, message)) {
      reset();
      return DiagAnswer::kFailed;
    }
    const std::array<uint8_t, 16> want_src =
        wideAddress(message.request.sdiag_family, id.idiag_src);
    const std::array<uint8_t, 16> want_dst =
        wideAddress(message.request.sdiag_family, id.idiag_dst);
    // A reply to an earlier query that timed out may come first.
    for (int datagram = 0; datagram < 4; ++datagram) {
      alignas(nlmsghdr) char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n));
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DiagAnswer::kFailed;
          if (error->error == -ENOENT && diag_answers.load(std::memory_order_relaxed))
            return DiagAnswer::kAbsent;
          return DiagAnswer::kFailed;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          return DiagAnswer::kFailed;
        diag_answers.store(true, std::memory_order_relaxed);
        // Without the exact socket the kernel may answer with a listening
        // one on the local port; an IPv6 socket on IPv4-mapped addresses
        // answers an IPv4 query.
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (msg->id.idiag_sport != id.idiag_sport || msg->id.idiag_dport != id.idiag_dport ||
            wideAddress(msg->idiag_family, msg->id.idiag_src) != want_src ||
            wideAddress(msg->idiag_family, msg->id.idiag_dst) != want_dst || msg->idiag_inode == 0)
          return DiagAnswer::kAbsent;
        found->inode = msg->idiag_inode;
        found->uid = msg->idiag_uid;
        return DiagAnswer::kFound;
      }
    }
    reset();  // no reply in time: a late one must not meet the next query
    return DiagAnswer::kFailed;
  }

 private:
  bool open() {
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return false;
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  uint32_t seq_ = 0;
};

// The entry names of an open directory, read with getdents64 into a buffer of
// its own: no allocation and none of the fstat that opendir() adds.
class DirEntries {
 public:
  explicit DirEntries(int fd) : fd_(fd) {}
  // The next name; nullptr at the end or on a read error.
  const char* next() {
    if (pos_ >= len_) {
      ssize_t n = getdents64(fd_, buf_, sizeof buf_);
      if (n <= 0) return nullptr;
      len_ = size_t(n);
      pos_ = 0;
    }
    const auto* entry = reinterpret_cast<const dirent64*>(buf_ + pos_);
    pos_ += entry->d_reclen;
    return entry->d_name;
  }

 private:
  int fd_;
  size_t pos_ = 0;
  size_t len_ = 0;
  alignas(dirent64) char buf_[4096];
};

bool isNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// /proc, opened once for the *at() calls.
int procDir() {
  static const int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// What earlier lookups learned about where sockets are held, so that a
// lookup mostly costs one readlink instead of a scan of a descriptor folder:
//
// - hints: descriptors of connections that ended lately and that no lookup
//   has found in use again. A process's next socket takes its lowest free
//   descriptor number, which is most often one of these; they are tried
//   lowest first. The oldest go when the list is full.
// - seen: sockets met on the way (a hint that named another socket, the
//   descriptors read while scanning a connecting process): several new
//   connections wait to be accepted at once, and the lookup of one meets
//   the sockets of the others. Bounded; the oldest go first.
//
// Everything here is only a place to look first: a descriptor counts only
// when it names the socket looked for at the time of the lookup.
class DescriptorMemory {
 public:
  static constexpr size_t kMaxHints = 64;
  static constexpr size_t kMaxSeen = 512;

  std::vector<SocketHolder> hints() {
    std::vector<SocketHolder> out;
    {
      std::lock_guard lock(mu_);
      out = hints_;
    }
    std::sort(out.begin(), out.end(), [](const SocketHolder& a, const SocketHolder& b) {
      return a.fd != b.fd ? a.fd < b.fd : a.pid < b.pid;
    });
    return out;
  }
  void addHint(const SocketHolder& holder) {
    std::lock_guard lock(mu_);
    eraseHint(holder);
    if (hints_.size() >= kMaxHints) hints_.erase(hints_.begin());
    hints_.push_back(holder);
  }
  std::optional<SocketHolder> seen(uint64_t inode) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(inode);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }
  void see(uint64_t inode, const SocketHolder& holder) {
    std::lock_guard lock(mu_);
    auto [it, added] = seen_.insert_or_assign(inode, holder);
    if (!added) return;
    seen_order_.push_back(inode);
    if (seen_order_.size() > kMaxSeen) {
      seen_.erase(seen_order_.front());
      seen_order_.pop_front();
    }
  }
  // The socket `inode` was found at `holder`: that descriptor is in use.
  void found(uint64_t inode, const SocketHolder& holder) {
    std::lock_guard lock(mu_);
    eraseHint(holder);
    seen_.erase(inode);  // its entry in seen_order_ goes in its turn
  }

 private:
  void eraseHint(const SocketHolder& holder) {
    std::erase_if(hints_,
                  [&](const SocketHolder& h) { return h.pid == holder.pid && h.fd == holder.fd; });
  }

  std::mutex mu_;
  std::vector<SocketHolder> hints_;  // oldest first
  std::unordered_map<uint64_t, SocketHolder> seen_;
  std::deque<uint64_t> seen_order_;
};

DescriptorMemory& descriptorMemory() {
  static DescriptorMemory* memory = new DescriptorMemory;
  return *memory;
}

// The inode of a descriptor's link text "socket:[inode]"; 0 for anything else.
uint64_t socketInodeOf(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (link.size() < kPrefix.size() + 2 || !link.starts_with(kPrefix) || link.back() != ']')
    return 0;
  uint64_t inode = 0;
  const char* end = link.data() + link.size() - 1;
  auto [p, ec] = std::from_chars(link.data() + kPrefix.size(), end, inode);
  return ec == std::errc() && p == end ? inode : 0;
}

// The inodes of the sockets this process holds, sorted.
std::vector<uint64_t> ownSocketInodes() {
  std::vector<uint64_t> inodes;
  int dir = openat(procDir(), "self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return inodes;
  DirEntries entries(dir);
  while (const char* name = entries.next()) {
    char target[64];
    ssize_t len = isNumber(name) ? readlinkat(dir, name, target, sizeof target) : -1;
    uint64_t inode = len > 0 ? socketInodeOf(std::string_view(target, size_t(len))) : 0;
    if (inode != 0) inodes.push_back(inode);
  }
  close(dir);
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

enum class FdScan { kHolds, kNotHeld, kOtherUser, kUnreadable };

// Looks through the descriptors of process `pid` for one naming `want`
// ("socket:[inode]"), unless the process runs as another user than `uid`
// (any user when `uid` is nullopt); sets `*fd` to the one found. /proc/<pid>/fd
// belongs to the process's user, so the user check is an fstat of the folder
// opened anyway.
FdScan scanProcess(uint32_t pid, std::optional<uint32_t> uid, std::string_view want, int* fd,
                   bool remember = false) {
  char path[24];
  auto [end, error] = std::to_chars(path, path + sizeof path - 4, pid);
  if (error != std::errc()) return FdScan::kUnreadable;
  std::memcpy(end, "/fd", 4);
  int dir = openat(procDir(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return FdScan::kUnreadable;
  if (uid) {
    struct stat st;
    if (fstat(dir, &st) != 0 || st.st_uid != *uid) {
      close(dir);
      return FdScan::kOtherUser;
    }
  }
  FdScan result = FdScan::kNotHeld;
  DirEntries entries(dir);
  while (const char* name = entries.next()) {
    if (!isNumber(name)) continue;
    char target[64];
    ssize_t len = readlinkat(dir, name, target, sizeof target);
    if (len < 0 && errno == EACCES) {
      result = FdScan::kUnreadable;  // so are all the others: the process is not ours to inspect
      break;
    }
    if (len == ssize_t(want.size()) && std::memcmp(target, want.data(), want.size()) == 0) {
      std::from_chars(name, name + std::strlen(name), *fd);
      result = FdScan::kHolds;
      break;
    }
    uint64_t inode = remember && len > 0 ? socketInodeOf(std::string_view(target, size_t(len))) : 0;
    if (inode != 0) {
      SocketHolder seen{pid, -1};
      std::from_chars(name, name + std::strlen(name), seen.fd);
      descriptorMemory().see(inode, seen);
    }
  }
  close(dir);
  return result;
}

// Connections come mostly from the same few processes (a browser's network
// process), so the owners found last are asked first, before a full scan.
constexpr size_t kRecentOwners = 8;
std::mutex recent_mu;
std::array<uint32_t, kRecentOwners> recent_owners{};  // latest first; 0 ends the list

std::array<uint32_t, kRecentOwners> recentOwners() {
  std::lock_guard lock(recent_mu);
  return recent_owners;
}

void rememberOwner(uint32_t pid) {
  std::lock_guard lock(recent_mu);
  auto it = std::find(recent_owners.begin(), recent_owners.end(), pid);
  if (it == recent_owners.end()) --it;
  std::move_backward(recent_owners.begin(), it, it + 1);
  recent_owners[0] = pid;
}

// Whether descriptor `fd` of process `pid` names `want`: one readlink. A
// socket found there instead is remembered.
bool descriptorNames(uint32_t pid, int fd, std::string_view want) {
  char path[48];
  char* end = path + sizeof path - 1;
  char* p = std::to_chars(path, end, pid).ptr;
  std::memcpy(p, "/fd/", 4);
  p = std::to_chars(p + 4, end, fd).ptr;
  *p = 0;
  char target[64];
  ssize_t len = readlinkat(procDir(), path, target, sizeof target);
  if (len <= 0) return false;
  std::string_view link(target, size_t(len));
  if (link == want) return true;
  if (uint64_t inode = socketInodeOf(link)) descriptorMemory().see(inode, SocketHolder{pid, fd});
  return false;
}

std::optional<SocketHolder> findInodeHolder(const SocketIdentity& socket) {
  char want[40] = "socket:[";
  auto [digits_end, error] = std::to_chars(want + 8, want + sizeof want - 1, socket.inode);
  if (error != std::errc()) return std::nullopt;
  *digits_end = ']';
  const std::string_view wanted(want, size_t(digits_end + 1 - want));

  DescriptorMemory& memory = descriptorMemory();
  auto foundAt = [&](const SocketHolder& holder) {
    memory.found(socket.inode, holder);
    rememberOwner(holder.pid);
    return holder;
  };
  if (std::optional<SocketHolder> seen = memory.seen(socket.inode)) {
    if (descriptorNames(seen->pid, seen->fd, wanted)) return foundAt(*seen);
  }
  for (const SocketHolder& hint : memory.hints()) {
    if (descriptorNames(hint.pid, hint.fd, wanted)) return foundAt(hint);
  }

  const std::array<uint32_t, kRecentOwners> recent = recentOwners();
  // Processes running as another user than the socket's are asked last
  // rather than never: the socket may have been opened before a change of
  // user, or handed over.
  std::vector<uint32_t> other_users;
  SocketHolder holder;
  for (uint32_t pid : recent) {
    if (pid == 0) break;
    FdScan scan = scanProcess(pid, socket.uid, wanted, &holder.fd, /*remember=*/true);
    if (scan == FdScan::kHolds) {
      holder.pid = pid;
      break;
    }
    if (scan == FdScan::kOtherUser) other_users.push_back(pid);
  }
  int proc = holder.pid ? -1 : openat(procDir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc >= 0) {
    DirEntries entries(proc);
    while (const char* name = entries.next()) {
      uint32_t pid = 0;
      const char* name_end = name + std::strlen(name);
      auto [end, ec] = std::from_chars(name, name_end, pid);
      if (ec != std::errc() || end != name_end || pid == 0) continue;
      if (std::find(recent.begin(), recent.end(), pid) != recent.end()) continue;
      FdScan scan = scanProcess(pid, socket.uid, wanted, &holder.fd);
      if (scan == FdScan::kHolds) {
        holder.pid = pid;
        break;
      }
      if (scan == FdScan::kOtherUser) other_users.push_back(pid);
    }
    close(proc);
  }
  for (size_t i = 0; holder.pid == 0 && i < other_users.size(); ++i) {
    if (scanProcess(other_users[i], std::nullopt, wanted, &holder.fd) == FdScan::kHolds)
      holder.pid = other_users[i];
  }
  if (holder.pid == 0) return std::nullopt;
  return foundAt(holder);
}

}  // namespace

std::optional<SocketIdentity> findSocket(const std::string& local_address, uint16_t local_port,
                                         const std::string& remote_address, uint16_t remote_port,
                                         SocketTable table) {
  Key local, remote;
  if (!makeKey(local_address, local_port, &local) || !makeKey(remote_address, remote_port, &remote))
    return std::nullopt;
  if (local.len != remote.len) return std::nullopt;
  if (table == SocketTable::kKernelQuery) {
    thread_local DiagChannel diag;
    SocketIdentity found;
    switch (diag.query(local, remote, &found)) {
      case DiagAnswer::kFound:
        return found;
      case DiagAnswer::kAbsent:
        return std::nullopt;
      case DiagAnswer::kFailed:
        break;
    }
  }
  std::optional<SocketIdentity> found;
  if (local.len == 4) found = findInode("/proc/net/tcp", local, remote);
  if (!found) found = findInode("/proc/net/tcp6", mapped(local), mapped(remote));
  return found;
}

std::optional<SocketHolder> findSocketHolder(const std::string& local_address, uint16_t local_port,
                                             const std::string& remote_address,
                                             uint16_t remote_port, SocketTable table) {
  std::optional<SocketIdentity> socket =
      findSocket(local_address, local_port, remote_address, remote_port, table);
  return socket ? findInodeHolder(*socket) : std::nullopt;
}

std::optional<SocketHolder> findSoleHolderOfSocketsTo(const std::string& local_address,
                                                      const std::string& remote_address,
                                                      uint16_t remote_port) {
  Key local, remote;
  if (!makeKey(local_address, 0, &local) || !makeKey(remote_address, remote_port, &remote))
    return std::nullopt;
  if (local.len != remote.len) return std::nullopt;
  local.any_port = true;
  // The asking process's own connections to that server do not count; they
  // are known by their inodes, where looking for their holder would read
  // every process's descriptors.
  const std::vector<uint64_t> own = ownSocketInodes();
  auto ours = [&](uint64_t inode) { return std::binary_search(own.begin(), own.end(), inode); };
  constexpr size_t kMostSockets = 64;
  std::vector<SocketIdentity> sockets;
  auto collect = [&](const SocketIdentity& socket) {
    if (!ours(socket.inode)) sockets.push_back(socket);
    return sockets.size() < kMostSockets;
  };
  // Asked of the kernel for the states a connecting program's socket is in
  // (the /proc/net/tcp files list every closing socket too, and reading
  // them grows slow when there are many).
  bool asked = false;
  if (int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); fd >= 0) {
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const uint32_t states = (1u << TCP_SYN_SENT) | (1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT);
    const std::array<uint8_t, 16> want_src = wideAddress(local.len == 4 ? AF_INET : AF_INET6,
                                                         local.addr.data());
    const std::array<uint8_t, 16> want_dst = wideAddress(remote.len == 4 ? AF_INET : AF_INET6,
                                                         remote.addr.data());
    auto each = [&](const nlmsghdr&, const inet_diag_msg& msg) {
      if (sockets.size() >= kMostSockets || msg.idiag_inode == 0 || ours(msg.idiag_inode) ||
          ntohs(msg.id.idiag_dport) != remote.port ||
          wideAddress(msg.idiag_family, msg.id.idiag_src) != want_src ||
          wideAddress(msg.idiag_family, msg.id.idiag_dst) != want_dst)
        return;
      sockets.push_back(SocketIdentity{msg.idiag_inode, msg.idiag_uid});
    };
    // An IPv4 connection comes from an IPv6 socket only now and then: those
    // are asked for when no other process's IPv4 socket goes there.
    asked = local.len != 4 || dumpTcpSockets(fd, AF_INET, states, 1, each) == 0;
    if (asked && sockets.empty()) asked = dumpTcpSockets(fd, AF_INET6, states, 2, each) == 0;
    close(fd);
  }
  if (!asked) {
    sockets.clear();
    if (local.len == 4) forEachSocket("/proc/net/tcp", local, remote, collect);
    forEachSocket("/proc/net/tcp6", mapped(local), mapped(remote), collect);
  }
  std::optional<SocketHolder> sole;
  for (const SocketIdentity& socket : sockets) {
    std::optional<SocketHolder> holder = findInodeHolder(socket);
    // One that closed meanwhile says nothing; another holder ends the search.
    if (!holder) continue;
    if (sole && sole->pid != holder->pid) return std::nullopt;
    if (!sole) sole = holder;
  }
  return sole;
}

uint32_t findSocketOwner(const std::string& local_address, uint16_t local_port,
                         const std::string& remote_address, uint16_t remote_port,
                         SocketTable table) {
  std::optional<SocketHolder> holder =
      findSocketHolder(local_address, local_port, remote_address, remote_port, table);
  return holder ? holder->pid : 0;
}

void noteSocketClosing(const SocketHolder& holder) {
  if (holder.pid != 0 && holder.fd >= 0) descriptorMemory().addHint(holder);
}

}  // namespace veltrisko
