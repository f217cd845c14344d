#pragma once

// The kernel's packet filter (nftables), driven with its own rule language.

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace veltrisko {

// One open channel to the packet filter. A table created through it with
// the "owner" flag belongs to the channel: only it may change the table, and
// the kernel deletes the table when the channel closes, which happens when
// the session is destroyed or the process ends in any way (SIGKILL included).
//
// Not for concurrent use; needs CAP_NET_ADMIN in the current network
// namespace.
class NftablesSession {
 public:
  // kUnavailable when the library cannot set up a channel.
  static Result<std::unique_ptr<NftablesSession>> open();
  ~NftablesSession();
  NftablesSession(const NftablesSession&) = delete;
  NftablesSession& operator=(const NftablesSession&) = delete;

  // Carries out the commands of a ruleset file, as `nft -f path` does: all
  // of them in one transaction, or none. The error names the offending
  // line.
  Status runFile(const std::string& path);
  // The same for commands held in memory.
  Status run(std::string_view commands);
  // Runs a listing command ("list table inet x") and returns its output.
  Result<std::string> list(std::string_view command);

 private:
  struct Context;
  explicit NftablesSession(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

}  // namespace veltrisko
