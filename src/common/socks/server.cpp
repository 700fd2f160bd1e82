#include "common/socks/server.h"

#include <algorithm>

#include "base/log.h"
#include "base/net/tcp.h"

namespace qv::socks {

namespace {
using namespace std::chrono_literals;
constexpr Duration kFirstBackoff = 5ms;
constexpr Duration kMaxBackoff = 1s;
}  // namespace

Server::Server(std::string addr, Duration timeout, std::shared_ptr<Handler> handler,
               std::shared_ptr<ServerAuthenticator> auth)
    : addr_(std::move(addr)),
      timeout_(timeout),
      handler_(std::move(handler)),
      auth_(std::move(auth)) {}

void Server::AcceptLoop(net::ListenerPtr listener, std::shared_ptr<Events> events, std::shared_ptr<Env> env) {
  Duration delay{};
  for (;;) {
    auto conn = listener->Accept();
    if (conn) {
      delay = {};
      if (!events->Send(Event{.conn = *conn})) {
        (*conn)->Close();
        return;
      }
      continue;
    }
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
  Spawn("socks-conn", [conn = std::move(conn), timeout = timeout_, auth = auth_, handler = handler_] {
    auto sc = std::make_shared<SocksConn>(conn, timeout);
    if (auth) {
      if (auto e = auth->ServerAuthenticate(*sc)) {
        log::Debug("SOCKS negotiation failed", {{"remote", sc->RemoteAddr()}, {"err", e}});
        sc->Close();
        return;
      }
    }
    if (!handler) {
      sc->Close();
      return;
    }
    handler->ServeSocks(std::move(sc));
  });
}

Error Server::Serve(net::ListenerPtr listener) {
  if (served_.exchange(true)) return Error::New("SOCKS server already served");
  Spawn("socks-accept", [listener, events = events_, env = env_] { AcceptLoop(listener, events, env); });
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
  log::Debug("SOCKS server ends");
  events_->Close();
  if (handler_) handler_->Quit();
  return err;
}

Error Server::ListenAndServe() {
  auto listener = net::ListenTcp(addr_.empty() ? kDefaultAddr : std::string_view(addr_));
  if (!listener) return listener.error();
  Error err = Serve(*listener);
  (*listener)->Close();
  return err;
}

void Server::ChangeAuth(std::shared_ptr<ServerAuthenticator> auth) {
  if (auth) events_->Send(Event{.auth = std::move(auth)});
}

void Server::ChangeHandler(std::shared_ptr<Handler> handler) {
  if (handler) events_->Send(Event{.handler = std::move(handler)});
}

}  // namespace qv::socks
