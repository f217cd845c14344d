/*
 * Relays in both directions with two pump loops that share one Relay record. Each loop reads from
 * one transport, sends what arrived to the other, and reads again only when that write completes,
 * so each direction has at most one read or write outstanding. The shared counter fires ended once
 * both directions have half-closed.
 */
#include "netfilter/tunnel.h"

#include <utility>

namespace veltrisko {
namespace {

struct Relay {
  std::function<void()> activity;
  std::function<void()> ended;
  int open_directions = 2;
};

// One direction: what `from` receives goes to `to`, the next read only after
// the bytes before it are written.
void pump(std::shared_ptr<Transport> from, std::shared_ptr<Transport> to,
          std::shared_ptr<Relay> relay) {
  from->read([from, to, relay](bool ok) {
    if (!ok) {
      // An empty send queues behind any pending bytes, so the half-close comes after them.
      to->send({}, [to, relay] {
        to->shutdownSend();
        if (--relay->open_directions == 0) relay->ended();
      });
      return;
    }
    relay->activity();
    to->send(std::exchange(from->in(), {}), [from, to, relay] { pump(from, to, relay); });
  });
}

}  // namespace

void relayTunnel(const std::shared_ptr<Transport>& client, const std::shared_ptr<Transport>& server,
                 std::function<void()> activity, std::function<void()> ended) {
  auto relay = std::make_shared<Relay>(Relay{std::move(activity), std::move(ended)});
  relay->activity();
  if (!server->in().empty()) client->send(std::exchange(server->in(), {}));
  if (!client->in().empty()) server->send(std::exchange(client->in(), {}));
  pump(client, server, relay);
  pump(server, client, relay);
}

}  // namespace veltrisko
