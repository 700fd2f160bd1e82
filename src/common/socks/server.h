// Server: the local SOCKS5 server. It accepts connections on a listener and
// hands each one, in a task of its own, to a Handler, after the server-side
// negotiation when an authenticator is set.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/env.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "common/socks/auth.h"
#include "common/socks/conn.h"

namespace qv::socks {

class Handler {
 public:
  virtual ~Handler() = default;
  // Called once, when the server stops serving.
  virtual void Quit() = 0;
  // Runs in the connection's own task; the handler owns and closes conn.
  virtual void ServeSocks(SocksConnPtr conn) = 0;
};

class Server {
 public:
  // The address ListenAndServe listens on when none is given: loopback only,
  // never every interface.
  static constexpr std::string_view kDefaultAddr = "127.0.0.1:1080";

  // timeout becomes the Timeout of every accepted connection; auth may be
  // null (connections then go to the handler without negotiation).
  Server(std::string addr, Duration timeout, std::shared_ptr<Handler> handler,
         std::shared_ptr<ServerAuthenticator> auth);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until accepting fails for good and returns that error. Temporary
  // accept errors only delay the next accept (5 ms, doubling, at most 1 s;
  // reset by a success). At the end: logs "SOCKS server ends", calls the
  // handler's Quit once; connections already handed over go on. A server
  // serves once: a second call fails at once.
  Error Serve(net::ListenerPtr listener);
  // Listens on the address given (kDefaultAddr when empty), serves, closes
  // the listener when Serve returns. A failure to listen is returned at once.
  Error ListenAndServe();

  Duration GetTimeout() const { return timeout_; }

  // Hand the serving task a new authenticator or handler for connections
  // accepted afterwards; each waits until the serving task took it, or
  // returns at once without effect once serving has ended. A null value is
  // ignored.
  void ChangeAuth(std::shared_ptr<ServerAuthenticator> auth);
  void ChangeHandler(std::shared_ptr<Handler> handler);

  // Where the pauses between accepts sleep (Env::Default() until set; set
  // before serving).
  void SetEnv(std::shared_ptr<Env> env) { env_ = Env::Or(std::move(env)); }

 private:
  // One accept result (a connection or the error) or one change.
  struct Event {
    net::ConnPtr conn{};
    Error err{};
    std::shared_ptr<ServerAuthenticator> auth{};
    std::shared_ptr<Handler> handler{};
  };
  using Events = Chan<Event>;

  static void AcceptLoop(net::ListenerPtr listener, std::shared_ptr<Events> events, std::shared_ptr<Env> env);
  void ServeConn(net::ConnPtr conn) const;

  const std::string addr_;
  const Duration timeout_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<ServerAuthenticator> auth_;
  std::shared_ptr<Env> env_ = Env::Default();
  // Accept results and changes meet the serving task here, unbuffered;
  // closed when serving ends.
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::atomic<bool> served_{false};
};

inline std::shared_ptr<Server> NewServer(std::string addr, Duration timeout, std::shared_ptr<Handler> handler,
                                         std::shared_ptr<ServerAuthenticator> auth) {
  return std::make_shared<Server>(std::move(addr), timeout, std::move(handler), std::move(auth));
}

}  // namespace qv::socks
