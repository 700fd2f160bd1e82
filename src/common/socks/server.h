// Server: the local SOCKS5 server. It accepts connections on a listener and
// hands each one, in a task of its own, to a Handler, after the server-side
// negotiation when an authenticator is set. The accept task starts each
// connection's task itself; the serving task (Serve's) only takes changes
// of handler and authenticator.
//
// The server is not gone while one of its tasks runs: a handler may use what
// owns the server. A connection is the server's until the task that
// negotiates it and runs ServeSocks ends: Close closes it until then. One
// that the handler keeps after ServeSocks returned is the handler's alone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/env.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task_scope.h"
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
  // Connections served at once unless SetMaxConns says otherwise.
  static constexpr size_t kDefaultMaxConns = 4096;

  // timeout becomes the Timeout of every accepted connection; auth may be
  // null (connections then go to the handler without negotiation).
  Server(std::string addr, Duration timeout, std::shared_ptr<Handler> handler,
         std::shared_ptr<ServerAuthenticator> auth);
  // Closes, then waits for Serve and every connection's task: it never
  // returns while a handler's ServeSocks runs. A handler may destroy its own
  // server; only the other tasks are waited for then.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until accepting fails for good and returns that error (a closed
  // listener's after Close or Shutdown). Temporary accept errors only delay
  // the next accept (5 ms, doubling, at most 1 s; reset by a success). Past
  // the connection cap, accepting waits until a connection's task ends. At
  // the end: logs "SOCKS server ends", calls the handler's Quit once;
  // connections already handed over go on. A server serves once: a second
  // call fails at once.
  Error Serve(net::ListenerPtr listener);
  // Listens on the address given (kDefaultAddr when empty), serves, closes
  // the listener when Serve returns. A failure to listen is returned at once.
  Error ListenAndServe();

  // Stops accepting: closes the listener and every connection whose task
  // still runs, so Serve ends and handlers blocked on their connection wake.
  // Does not wait (the destructor does).
  void Close();
  // Drains: stops accepting and closes the listener, waits until Serve has
  // ended and every connection's task too, or the deadline passed; then
  // closes what remains, as Close. The result is a TimeoutError when the
  // deadline passed first.
  Error Shutdown(Deadline deadline);

  // The most connections served at once (zero: no limit); set before Serve.
  void SetMaxConns(size_t n) { shared_->slots.SetLimit(n); }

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
  // One change for the serving task; applied closes once it is in force.
  struct Change {
    std::shared_ptr<ServerAuthenticator> auth{};
    std::shared_ptr<Handler> handler{};
    std::shared_ptr<Latch> applied{};
  };
  using Changes = Chan<Change>;

  // What the server's tasks share; each keeps it, since a handler may
  // destroy the server.
  struct Shared {
    // Serve, the accept task and the listener.
    TaskScope accepting;
    // Connection tasks and their connections.
    TaskScope serving;
    // A connection holds one from its accept to the end of its task.
    Slots slots{kDefaultMaxConns};
    // The values in force, written by the serving task, read by the accept
    // task for each connection it starts.
    std::mutex mu;
    std::shared_ptr<Handler> handler;
    std::shared_ptr<ServerAuthenticator> auth;
    // The error that ended accepting.
    Error accept_err;
  };

  // Accepts and starts each connection's task until accepting fails for
  // good; then closes changes, which ends the serving task.
  static void AcceptLoop(net::ListenerPtr listener, std::shared_ptr<Changes> changes, std::shared_ptr<Env> env,
                         std::shared_ptr<Shared> shared, Duration timeout);
  static void ServeConn(const std::shared_ptr<Shared>& shared, net::ConnPtr conn, Duration timeout);
  // Applies changes until accepting ends; its error.
  Error ServeChanges(const net::ListenerPtr& listener);

  const std::string addr_;
  const Duration timeout_;
  std::shared_ptr<Env> env_ = Env::Default();
  // Changes meet the serving task here, unbuffered; closed when accepting
  // ends.
  std::shared_ptr<Changes> changes_ = std::make_shared<Changes>();
  std::atomic<bool> served_{false};
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

inline std::shared_ptr<Server> NewServer(std::string addr, Duration timeout, std::shared_ptr<Handler> handler,
                                         std::shared_ptr<ServerAuthenticator> auth) {
  return std::make_shared<Server>(std::move(addr), timeout, std::move(handler), std::move(auth));
}

}  // namespace qv::socks
