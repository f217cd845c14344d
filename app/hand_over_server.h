#pragma once

// Serves the hand-over socket on the UI thread's main loop without ever
// waiting for a client: each connection's frame is read as its bytes arrive,
// a client that stalls is dropped after `frame_timeout`, and a finished
// frame goes to the handler together with the way to answer its sender.
//
// Called on: UI thread only.

#include <glib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "app/instance.h"

namespace veltrisko {

class HandOverServer {
 public:
  // Sends the sender its answer and closes the connection. Runs at most
  // once; a copy that never runs closes the connection when the last copy
  // goes.
  using Answer = std::function<void()>;
  using FrameHandler = std::function<void(CopyDataFrame frame, Answer answer)>;

  // Connections read at the same time; more wait in the socket's backlog.
  static constexpr size_t kMaxClients = 16;

  // Serves `listen_fd` (not owned) until destroyed.
  HandOverServer(int listen_fd, FrameHandler on_frame,
                 std::chrono::milliseconds frame_timeout = std::chrono::seconds(5));
  ~HandOverServer();
  HandOverServer(const HandOverServer&) = delete;
  HandOverServer& operator=(const HandOverServer&) = delete;

  size_t clientsReading() const { return clients_.size(); }

 private:
  struct Client {
    int fd = -1;
    guint watch = 0;
    guint timer = 0;
    CopyDataFrameReader reader;
  };

  static gboolean onListener(gint fd, GIOCondition, gpointer self);
  static gboolean onClient(gint fd, GIOCondition, gpointer self);
  static gboolean onTimeout(gpointer client);
  void acceptWaiting();
  void drop(int fd);

  int listen_fd_;
  FrameHandler on_frame_;
  std::chrono::milliseconds frame_timeout_;
  guint listen_watch_ = 0;
  bool closing_ = false;
  std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace veltrisko
