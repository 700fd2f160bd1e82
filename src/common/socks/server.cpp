#include "common/socks/server.h"

#include <algorithm>

#include "base/log.h"
#include "base/net/tcp.h"

namespace qv::socks {

namespace {
using namespace std::chrono_literals;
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
    : addr_(std::move(addr)),
      timeout_(timeout),
      handler_(std::move(handler)),
      auth_(std::move(auth)) {}

Server::~Server() {
  Close();
  shared_->accepting.Wait();
  shared_->serving.Wait();
}

void Server::AcceptLoop(net::ListenerPtr listener, std::shared_ptr<Events> events,
                        std::shared_ptr<Env> env, std::shared_ptr<Shared> shared) {
  Duration delay{};
  for (;;) {
    // The slot goes with the connection to its task.
    if (!shared->slots.Acquire()) {
      events->Send(Event{.err = ErrClosed()});
      return;
    }
    auto conn = listener->Accept();
    if (conn) {
      delay = {};
      if (!events->Send(Event{.conn = *conn})) {
        (void)(*conn)->Close();
        shared->slots.Release();
        return;
      }
      continue;
    }
    shared->slots.Release();
    if (conn.error().Temporary()) {
      delay = delay == Duration{} ? kFirstBackoff : std::min(2 * delay, kMaxBackoff);
      env->SleepFor(delay, {});
      continue;
    }
    events->Send(Event{.err = conn.error()});
    return;
  }
}

void Server::ServeConn(net::ConnPtr conn) const {
  bool started = shared_->serving.Spawn(
      "socks-conn", [shared = shared_, conn, timeout = timeout_, auth = auth_, handler = handler_] {
        if (auto registered = shared->serving.Track(conn)) Negotiate(conn, timeout, auth.get(), handler.get());
        shared->slots.Release();
      });
  if (!started) {
    (void)conn->Close();
    shared_->slots.Release();
  }
}

Error Server::ServeEvents(const net::ListenerPtr& listener) {
  auto registered = shared_->accepting.Track(listener);
  if (!registered) return ErrClosed();
  if (!shared_->accepting.Spawn("socks-accept",
                                [listener, events = events_, env = env_, shared = shared_] {
                                  AcceptLoop(listener, events, env, shared);
                                })) {
    return shared_->accepting.Cancelled() ? ErrClosed() : Error::New("SOCKS server: cannot start accepting");
  }
  Error err;
  while (!err) {
    auto ev = events_->Recv();
    if (!ev) break;
    if (ev->auth) {
      auth_ = std::move(ev->auth);
    } else if (ev->handler) {
      handler_ = std::move(ev->handler);
    } else if (ev->err) {
      err = ev->err;
    } else {
      ServeConn(std::move(ev->conn));
    }
  }
  return err;
}

Error Server::Serve(net::ListenerPtr listener) {
  if (served_.exchange(true)) return Error::New("SOCKS server already served");
  Error err;
  auto serve = [&] {
    err = ServeEvents(listener);
    log::Debug("SOCKS server ends");
    events_->Close();
    if (handler_) handler_->Quit();
  };
  // A closed server ends at once, the same way.
  if (!shared_->accepting.Run(serve)) serve();
  return err;
}

void Server::Close() {
  shared_->slots.Stop();
  shared_->accepting.Cancel();
  shared_->serving.Cancel();
}

Error Server::Shutdown(Deadline deadline) {
  auto shared = shared_;
  shared->slots.Stop();
  shared->accepting.Cancel();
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
  if (auth) events_->Send(Event{.auth = std::move(auth)});
}

void Server::ChangeHandler(std::shared_ptr<Handler> handler) {
  if (handler) events_->Send(Event{.handler = std::move(handler)});
}

}  // namespace qv::socks
