#pragma once

#include <functional>
#include <memory>

#include "netfilter/transport.h"

namespace veltrisko {

// Relays bytes both ways between a client and a server, untouched, until both
// have ended their sending; each end is passed on as a half-close once what
// came before it is written. What either side already holds unconsumed goes
// first. `activity` runs whenever bytes move, `ended` once both directions
// have ended. Write failures are the transports' own (onWriteFailed).
//
// Called on: the strand of both transports.
void relayTunnel(const std::shared_ptr<Transport>& client, const std::shared_ptr<Transport>& server,
                 std::function<void()> activity, std::function<void()> ended);

}  // namespace veltrisko
