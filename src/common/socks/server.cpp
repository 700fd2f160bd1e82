/*
 * Runs the accepting and serving sides of the SOCKS server as separate tasks that meet through
 * changes_ and Shared. Serve starts AcceptLoop in its own task and then sits in ServeChanges,
 * applying new handlers and authenticators until the accept loop closes changes_. Each accepted
 * connection takes a slot, copies the handler and authenticator in force, and runs Negotiate in
 * its own task. Close and Shutdown stop the slots and cancel the task scopes, which unwinds these
 * loops in turn.
 */
#include "common/socks/server.h"

#include <algorithm>

#include "base/log.h"
#include "base/net/tcp.h"

namespace qv::socks {

namespace {
using namespace std::chrono_literals;
// Temporary accept failures in a row pause 5, 10, 20 and so on up to 640 ms, then 1 s, since 1280
// ms is over the cap.
constexpr Duration kFirstBackoff = 5ms;
constexpr Duration kMaxBackoff = 1s;

// Negotiates when an authenticator is set, then hands the connection over.
void Negotiate(const net::ConnPtr& conn, Duration timeout, ServerAuthenticator* auth, Handler* handler) {
  auto sc = std::make_shared<SocksConn>(conn, timeout);
  if (auth) {
    if (auto e = auth->ServerAuthenticate(*sc)) {
      log::Debug("SOCKS negotiation failed", {{"remote", sc->RemoteAddr()}, {"err", e}});
      (void)sc->Close();
      return;
    }
  }
  if (!handler) {
    (void)sc->Close();
    return;
  }
  handler->ServeSocks(std::move(sc));
}

}  // namespace

Server::Server(std::string addr, Duration timeout, std::shared_ptr<Handler> handler,
               std::shared_ptr<ServerAuthenticator> auth)
    : addr_(std::move(addr)), timeout_(timeout) {
  shared_->handler = std::move(handler);
  shared_->auth = std::move(auth);
}

Server::~Server() {
  Close();
  shared_->accepting.Wait();
  shared_->serving.Wait();
}

void Server::AcceptLoop(net::ListenerPtr listener, std::shared_ptr<Changes> changes, std::shared_ptr<Env> env,
                        std::shared_ptr<Shared> shared, Duration timeout) {
  Duration delay{};
  Error err;
  for (;;) {
    // The slot goes with the connection to its task.
    if (!shared->slots.Acquire()) {
      err = ErrClosed();
      break;
    }
    auto conn = listener->Accept();
    if (conn) {
      delay = {};
      ServeConn(shared, std::move(*conn), timeout);
      continue;
    }
    // No task took over this slot, so it goes back before the pause; otherwise each failed accept
    // would lower the connection cap by one.
    shared->slots.Release();
    if (conn.error().Temporary()) {
      delay = delay == Duration{} ? kFirstBackoff : std::min(2 * delay, kMaxBackoff);
      env->SleepFor(delay, {});
      continue;
    }
    err = conn.error();
    break;
  }
  {
    std::lock_guard lk(shared->mu);
    shared->accept_err = err;
  }
  // Closing comes after accept_err is stored, because it ends the Recv loop in ServeChanges, which
  // reads the error next.
  changes->Close();
}

void Server::ServeConn(const std::shared_ptr<Shared>& shared, net::ConnPtr conn, Duration timeout) {
  std::shared_ptr<Handler> handler;
  std::shared_ptr<ServerAuthenticator> auth;
  {
    // One lock covers both copies, and the copies keep the two objects alive for this connection
    // even if a change replaces them meanwhile.
    std::lock_guard lk(shared->mu);
    handler = shared->handler;
    auth = shared->auth;
  }
  bool started = shared->serving.Spawn(
      "socks-conn", [shared, conn, timeout, auth = std::move(auth), handler = std::move(handler)] {
        // The registration lives as long as the if statement, so cancelling serving can close conn
        // until Negotiate returns.
        if (auto registered = shared->serving.Track(conn)) Negotiate(conn, timeout, auth.get(), handler.get());
        shared->slots.Release();
      });
  // The task body never ran, so its Release did not either; the slot is returned here instead.
  if (!started) {
    (void)conn->Close();
    shared->slots.Release();
  }
}

Error Server::ServeChanges(const net::ListenerPtr& listener) {
  auto registered = shared_->accepting.Track(listener);
  if (!registered) return ErrClosed();
  if (!shared_->accepting.Spawn("socks-accept", [listener, changes = changes_, env = env_, shared = shared_,
                                                 timeout = timeout_] {
        AcceptLoop(listener, changes, env, shared, timeout);
      })) {
    return shared_->accepting.Cancelled() ? ErrClosed() : Error::New("SOCKS server: cannot start accepting");
  }
  while (auto change = changes_->Recv()) {
    // Taken after accepting ended, a change has nothing left to apply to
    // (its sender may have been told so already).
    if (!changes_->Closed()) {
      std::lock_guard lk(shared_->mu);
      if (change->auth) {
        shared_->auth = std::move(change->auth);
      } else if (change->handler) {
        shared_->handler = std::move(change->handler);
      }
    }
    // The latch closes even for a dropped change, because the sender is waiting on it.
    change->applied->Close();
  }
  std::lock_guard lk(shared_->mu);
  return shared_->accept_err;
}

Error Server::Serve(net::ListenerPtr listener) {
  // Testing and setting in one atomic step lets just one of several concurrent calls through.
  if (served_.exchange(true)) return Error::New("SOCKS server already served");
  Error err;
  auto serve = [&] {
    err = ServeChanges(listener);
    log::Debug("SOCKS server ends");
    // ServeChanges can return before an accept loop exists, and then only this call ends the wait
    // of a blocked sender.
    changes_->Close();
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lk(shared_->mu);
      handler = shared_->handler;
    }
    // Quit goes to the handler in force at the end, not to replaced ones, and runs without the
    // lock held.
    if (handler) handler->Quit();
  };
  // A closed server ends at once, the same way.
  if (!shared_->accepting.Run(serve)) serve();
  return err;
}

void Server::Close() {
  // At the connection cap the accept loop waits in Acquire, not in Accept, so closing the listener
  // alone would not wake it.
  shared_->slots.Stop();
  shared_->accepting.Cancel();
  shared_->serving.Cancel();
}

Error Server::Shutdown(Deadline deadline) {
  // This copy keeps the shared state alive if the server is destroyed during the waits.
  auto shared = shared_;
  shared->slots.Stop();
  shared->accepting.Cancel();
  // Accepting is waited for first, since until it ends it can still add tasks to serving.
  bool drained = shared->accepting.Wait(deadline) && shared->serving.Wait(deadline);
  shared->serving.Cancel();
  return drained ? Error() : ErrTimeout();
}

Error Server::ListenAndServe() {
  auto listener = net::ListenTcp(addr_.empty() ? kDefaultAddr : std::string_view(addr_));
  if (!listener) return listener.error();
  Error err = Serve(*listener);
  (void)(*listener)->Close();
  return err;
}

void Server::ChangeAuth(std::shared_ptr<ServerAuthenticator> auth) {
  if (!auth) return;
  auto applied = std::make_shared<Latch>();
  if (changes_->Send(Change{.auth = std::move(auth), .applied = applied})) applied->Wait();
}

void Server::ChangeHandler(std::shared_ptr<Handler> handler) {
  if (!handler) return;
  auto applied = std::make_shared<Latch>();
  if (changes_->Send(Change{.handler = std::move(handler), .applied = applied})) applied->Wait();
}

}  // namespace qv::socks
