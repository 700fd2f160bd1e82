// The server end of a multiplexer connection, as a proxy server runs it:
// streams are opened by the peer (a frame with SYN for an unknown id) and
// handed out by Accept in the order they were opened. At most
// Options::accept_backlog of them wait for Accept; the peer's SYN for one
// more is answered with RST. Data frames of this end carry PSH only. The
// session ends as a client's does (see client.h); Accept then fails with end
// of stream.
#pragma once

#include <memory>

#include "base/net/conn.h"
#include "base/result.h"
#include "common/mux/options.h"
#include "common/mux/stream.h"

namespace qv::mux {

class Session;

class Server {
 public:
  explicit Server(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  // Closes the session.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The oldest peer-opened stream not yet taken; TimeoutError at the
  // deadline. Taking one counts as activity for the idle time.
  Result<StreamPtr> Accept(Deadline deadline = std::nullopt);
  void SetIdleTime(Duration d);
  Error Close();

 private:
  std::shared_ptr<Session> s_;
};

// Starts a server session on conn, which it owns from now on.
std::shared_ptr<Server> NewServer(net::ConnPtr conn, const Options& opts = {});

}  // namespace qv::mux
