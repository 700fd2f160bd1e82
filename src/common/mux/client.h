// The client end of a multiplexer connection: many independent byte streams
// over one connection (a logged-in tunnel).
//
// Streams are opened only by this end; ids run 1, 2, 3... and opening sends
// nothing until the stream's first write, whose first frame carries SYN.
// Nothing here takes a stream the peer opens: its SYN is answered with RST
// and its data is dropped. The session ends when the connection fails, when
// no frame arrives from the peer for the idle time (the streams' own writes
// do not count), or on Close; every stream then ends too, and OpenStream
// fails with end of stream. There is no flow control; what a stream holds for its reader is
// capped instead (see stream.h).
#pragma once

#include <memory>

#include "base/net/conn.h"
#include "base/result.h"
#include "common/mux/options.h"
#include "common/mux/stream.h"

namespace qv::mux {

class Session;

class Client {
 public:
  explicit Client(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  // Closes the session.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<StreamPtr> OpenStream();
  // Applies from the next frame the session waits for; 0: never idle.
  void SetIdleTime(Duration d);
  Error Close();

 private:
  std::shared_ptr<Session> s_;
};

// Starts a client session on conn, which it owns from now on.
std::shared_ptr<Client> NewClient(net::ConnPtr conn, const Options& opts = {});

}  // namespace qv::mux
