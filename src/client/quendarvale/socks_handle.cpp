/*
 * Takes a local SOCKS connection from negotiation to relay, and runs the broker loop that supplies
 * streams for the tunnelled ones. ServeSocks runs in the connection's task and meets the broker,
 * run, only through ch: it sends a request there and waits on that request's own ret channel. The
 * current tunnel is a local of run, passed through getDataConnection and back, so it needs no
 * lock. The tasks otherwise share atomic flags and the quit latch, and run must be active for a
 * tunnelled connection to get its stream.
 */
#include "client/quendarvale/socks_handle.h"

#include <array>
#include <cctype>

#include "base/log.h"
#include "base/net/tcp.h"
#include "common/socks/auth.h"
#include "common/socks/copy.h"
#include "common/sockstun/tunnel.h"

namespace qv::quendarvale {

namespace {

struct Block {
  net::IP prefix;
  int bits;
};

const std::array<Block, 3>& PrivateBlocks() {
  // Built once, on the first call; C++ makes that initialisation safe between tasks. The
  // dereferences rely on these literals parsing.
  static const std::array<Block, 3> blocks = {{
      {*net::IP::Parse("10.0.0.0"), 8},
      {*net::IP::Parse("172.16.0.0"), 12},
      {*net::IP::Parse("192.168.0.0"), 16},
  }};
  return blocks;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimDots(std::string_view s) {
  while (s.starts_with('.')) s.remove_prefix(1);
  while (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

}  // namespace

clientSocksHandler::clientSocksHandler(std::shared_ptr<tunnel::ClientTunnelConnector> connector, bool proxy_all,
                                       RoutingLists lists, Duration acquire_timeout)
    : proxyAll(proxy_all), tun(std::move(connector)), lists_(std::move(lists)), acquire_timeout_(acquire_timeout) {
  // Builds the table now, so routing a connection later only reads it.
  PrivateBlocks();
}

bool clientSocksHandler::isPrivate(const net::IP& ip) {
  if (!ip.Is4()) return false;
  for (const auto& b : PrivateBlocks()) {
    if (ip.InPrefix(b.prefix, b.bits)) return true;
  }
  return false;
}

bool clientSocksHandler::ignoreServerIp(std::string_view host) const {
  // When a white list exists its answer is final: a host it lacks is not looked up in DirectHosts.
  if (auto wl = lists_.WhiteList ? lists_.WhiteList() : nullptr) return wl->IsInWhiteList(host);
  for (const auto& h : lists_.DirectHosts) {
    if (h == host) return true;
  }
  return false;
}

// The order matters: the tests that answer "direct" come before proxyAll, so private addresses,
// listed hosts and the proxy servers stay direct even when everything else is tunnelled. The
// domain filter counts only with proxyAll off, and without a filter the host goes direct.
bool clientSocksHandler::needTunnel(uint8_t host_type, std::string_view host) const {
  if (host_type == socks::kHostIPv4) {
    if (auto ip = net::IP::Parse(host); ip && (!ip->IsGlobalUnicast() || isPrivate(*ip))) return false;
  }
  if (ignoreServerIp(host)) return false;
  // The tunnel itself runs to these hosts, so sending their traffic into it would make the tunnel
  // depend on itself.
  if (tun && tun->IsProxyServer(host)) return false;
  if (proxyAll.load()) return true;
  auto filter = lists_.DomainFilter ? lists_.DomainFilter() : nullptr;
  if (!filter) return false;
  // Joining the labels from each one onward is the text from that label's
  // start: a.b.c, then b.c, then c.
  const std::string lower = Lower(host);
  // A view into lower, which must stay alive and unchanged through the loop. "Mail.Example.com" is
  // looked up as "mail.example.com", "example.com" and "com", and goes direct when none matches.
  std::string_view rest = lower;
  for (;;) {
    if (filter->IsDomainFilter(TrimDots(rest))) return true;
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    rest.remove_prefix(dot + 1);
  }
}

void clientSocksHandler::directConnect(const socks::SocksRequest& req, const socks::SocksConnPtr& conn) const {
  const std::string addr = socks::SockAddrString(req.DstHost, req.DstPort);
  log::Debug("direct connect", {{"addr", addr}});
  auto remote = net::DialTcp(addr, conn->Timeout);
  if (!remote) {
    log::Error("error in direct connection to remote target", {{"addr", addr}, {"err", remote.error()}});
    (void)conn->Close();
    return;
  }
  auto bnd = socks::NetAddrToSocksAddr((*remote)->LocalAddr());
  (void)conn->SetWriteDeadline(After(conn->Timeout));
  // The success reply has to be written before the relay starts, or bytes from the target could
  // reach the client ahead of it.
  if (auto w = socks::WriteSocksReply(*conn, {socks::kRepSuccess, bnd.type, bnd.host, bnd.port}); w.err) {
    log::Error("error in sending reply", {{"err", w.err}});
    (void)conn->Close();
    (void)(*remote)->Close();
    return;
  }
  socks::CopyLoopTimeout(conn, *remote, conn->Timeout);
  log::Debug("direct connection done");
}

void clientSocksHandler::ServeSocks(socks::SocksConnPtr conn) {
  // Counted around the whole of serve, so its many early returns cannot miss the Done that
  // WaitIdle depends on.
  active_.Add();
  serve(conn);
  active_.Done();
}

void clientSocksHandler::serve(const socks::SocksConnPtr& conn) {
  socks::AnonymousServerAuthenticator anonymous;
  if (Error e = anonymous.ServerAuthenticate(*conn)) {
    log::Debug("socks negotiation failed", {{"err", e}});
    (void)conn->Close();
    return;
  }
  (void)conn->SetReadDeadline(After(conn->Timeout));
  // The read deadline set just before bounds this read, so a client that falls silent after
  // negotiation does not hold the task past conn->Timeout.
  auto req = socks::ReadSocksRequest(*conn);
  if (!req) {
    log::Error("error in ReadSocksRequest", {{"err", req.error()}});
    (void)conn->Close();
    return;
  }
  // Every command is served as a CONNECT to its address.
  if (!needTunnel(req->HostType, req->DstHost)) {
    directConnect(*req, conn);
    return;
  }
  log::Debug("tunnel tcp", {{"dst", req->DstHost}});
  // Tested after routing, so direct connections go on while the tunnel is being replaced.
  if (is_changing_tunnel.load()) {
    log::Debug("changing tunnel ...");
    (void)conn->Close();
    return;
  }
  auto r = std::make_shared<connectionRequest>();
  std::optional<std::shared_ptr<tunnel::DataConnection>> dc;
  // Send fails once Quit closed ch: the broker has ended or never started.
  if (!quit.Closed() && ch->Send(r)) dc = r->ret.Recv();
  // Whatever the broker still tries to hand over now finds the channel
  // closed and closes it again.
  r->ret.Close();
  // Two levels are checked: the optional is empty when the request was not sent or ret was closed
  // without a value, and the pointer inside could be null.
  if (!dc || !*dc) {
    log::Error("error to get a tunnel connection");
    (void)conn->Close();
    return;
  }
  sockstun::TunnelTCP(*req, conn, *dc, conn->Timeout);
  log::Debug("sockstun TunnelTCP end", {{"dst", req->DstHost}});
}

void clientSocksHandler::Quit() {
  log::Debug("clientSocksHandler::Quit");
  // Closed before ch, so that a request run receives during the shutdown already finds quit closed
  // and does not start obtaining a tunnel. The connector's Stop comes last because it can block,
  // and by then waiting requests have been woken.
  quit.Close();
  ch->Close();
  if (tun) tun->Stop();
}

void clientSocksHandler::run(std::shared_ptr<tunnel::DataTunnel> first) {
  auto cur = std::move(first);
  while (auto r = ch->Recv()) {
    // A request taken as Quit closed the channel: its sender has already
    // given up.
    if (quit.Closed()) {
      (*r)->ret.Close();
      continue;
    }
    auto [t, dc] = getDataConnection(std::move(cur));
    // May be null after a failed replacement. That fails only the request in hand; the next one
    // makes getDataConnection try for a tunnel again.
    cur = std::move(t);
    if (dc) {
      // A failed Send means the requester has closed ret, so nobody else will close this
      // connection.
      if (!(*r)->ret.Send(dc)) (void)dc->Close();
    } else {
      (*r)->ret.Close();
    }
  }
  if (cur) cur->Close();
}

std::pair<std::shared_ptr<tunnel::DataTunnel>, std::shared_ptr<tunnel::DataConnection>>
clientSocksHandler::getDataConnection(std::shared_ptr<tunnel::DataTunnel> cur) {
  // Leaves only with a stream or after a failed acquisition. A new tunnel goes round the loop to
  // open its first stream, and if it cannot, it is dropped and replaced in the same way.
  for (;;) {
    if (cur) {
      if (auto dc = cur->NewDataConnection()) return {cur, dc};
      log::Debug("get data connection failed");
      if (!is_changing_tunnel.exchange(true)) log::Debug("set changing tunnel");
      cur->SetActive(false);
      cur.reset();
    }
    auto t = tun ? tun->GetDataTunnelWithDirector(acquire_timeout_)
                 : Result<std::shared_ptr<tunnel::DataTunnel>>(Fail(Error::New("no tunnel connector")));
    // Cleared on failure too. Otherwise serve would keep closing tunnel-bound connections before
    // they reach the broker, and no request would arrive to make this code clear the flag.
    is_changing_tunnel.store(false);
    log::Debug("changin tunnel done.");
    if (!t) {
      log::Debug("get data tunnel error", {{"err", t.error()}});
      return {nullptr, nullptr};
    }
    log::Debug("mux Client established.");
    cur = *t;
  }
}

}  // namespace qv::quendarvale
