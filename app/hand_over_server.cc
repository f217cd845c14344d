/*
 * Reads hand-over frames from the listening socket without blocking the main loop. The listener
 * watch accepts up to kMaxClients connections; each gets a read watch, a one-shot timeout and a
 * frame reader, all kept in clients_ under its descriptor. A finished frame takes the client out
 * of the map and hands its descriptor to the answer callback. A bad frame or timeout goes through
 * drop, which removes both sources, closes the descriptor and accepts again, so the freed places
 * are refilled from the backlog.
 */
#include "app/hand_over_server.h"

#include <glib-unix.h>

#include <utility>

#include "platform/local_socket.h"

namespace veltrisko {
namespace {

// The timer callback gets one pointer, so it carries both the server and the descriptor to look
// up; the destroy notify frees it whenever the timer source goes.
struct TimeoutTarget {
  HandOverServer* server;
  int fd;
};

}  // namespace

HandOverServer::HandOverServer(int listen_fd, FrameHandler on_frame,
                               std::chrono::milliseconds frame_timeout)
    : listen_fd_(listen_fd), on_frame_(std::move(on_frame)), frame_timeout_(frame_timeout) {
  listen_watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, &HandOverServer::onListener, this);
}

HandOverServer::~HandOverServer() {
  // Set first so the drops below do not accept new clients through acceptWaiting while the map is
  // emptied.
  closing_ = true;
  if (listen_watch_ != 0) g_source_remove(listen_watch_);
  while (!clients_.empty()) drop(clients_.begin()->first);
}

gboolean HandOverServer::onListener(gint, GIOCondition, gpointer self) {
  static_cast<HandOverServer*>(self)->acceptWaiting();
  return G_SOURCE_CONTINUE;
}

void HandOverServer::acceptWaiting() {
  // Bounded: at most the free places; the rest wait in the backlog and wake
  // the watch again.
  while (!closing_ && clients_.size() < kMaxClients) {
    Result<int> fd = acceptHandOverClient(listen_fd_);
    if (!fd) {
      // A permission-denied failure skips only that connection; any other failure ends this round.
      if (fd.status().code() == StatusCode::kPermissionDenied) continue;
      return;  // nothing waiting (or the listener failed: try at the next wake-up)
    }
    auto client = std::make_unique<Client>();
    client->fd = *fd;
    client->watch = g_unix_fd_add(*fd, G_IO_IN, &HandOverServer::onClient, this);
    client->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(frame_timeout_.count()), &HandOverServer::onTimeout,
        new TimeoutTarget{this, *fd}, +[](gpointer p) { delete static_cast<TimeoutTarget*>(p); });
    clients_.emplace(*fd, std::move(client));
  }
}

gboolean HandOverServer::onClient(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<HandOverServer*>(data);
  auto it = self->clients_.find(fd);
  // A descriptor no longer in the map stops its own watch.
  if (it == self->clients_.end()) return G_SOURCE_REMOVE;
  Client& client = *it->second;
  switch (readAvailable(fd, client.reader)) {
    case CopyDataFrameReader::State::kNeedMore:
      return G_SOURCE_CONTINUE;
    case CopyDataFrameReader::State::kBad:
      g_warning("hand-over refused: bad frame");
      // Zeroed so drop does not remove the source that is ending itself by its return value.
      client.watch = 0;  // removed by returning G_SOURCE_REMOVE
      self->drop(fd);
      return G_SOURCE_REMOVE;
    case CopyDataFrameReader::State::kDone:
      break;
  }
  CopyDataFrame frame = client.reader.frame();
  // Removing the timer also frees its TimeoutTarget; the client leaves the map without its
  // descriptor being closed.
  g_source_remove(client.timer);
  self->clients_.erase(it);
  // The connection now belongs to the answer: it closes once answered, or
  // when the last copy of the answer goes unanswered.
  auto conn = std::shared_ptr<int>(new int(fd), [](int* p) {
    closeDescriptor(*p);
    delete p;
  });
  auto answered = std::make_shared<bool>(false);
  self->acceptWaiting();  // a place is free again
  // The shared flag makes every call after the first a no-op, across all copies of the answer.
  self->on_frame_(std::move(frame), [conn, answered] {
    if (*answered) return;
    *answered = true;
    answerHandOverClient(*conn);
  });
  return G_SOURCE_REMOVE;
}

gboolean HandOverServer::onTimeout(gpointer data) {
  auto* target = static_cast<TimeoutTarget*>(data);
  auto it = target->server->clients_.find(target->fd);
  if (it != target->server->clients_.end()) {
    g_warning("hand-over refused: the sender stalled");
    // Zeroed for the same reason as the watch: the timer ends itself by returning G_SOURCE_REMOVE.
    it->second->timer = 0;  // removed by returning G_SOURCE_REMOVE
    target->server->drop(target->fd);
  }
  return G_SOURCE_REMOVE;
}

void HandOverServer::drop(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  if (it->second->watch != 0) g_source_remove(it->second->watch);
  if (it->second->timer != 0) g_source_remove(it->second->timer);
  closeDescriptor(fd);
  clients_.erase(it);
  // Refills the freed place from the backlog, unless the server is closing.
  acceptWaiting();
}

}  // namespace veltrisko
