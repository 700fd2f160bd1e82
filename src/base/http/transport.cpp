/*
 * Carries requests over pooled or newly dialled connections. RoundTrip builds a key from scheme
 * and address, takes an idle connection or dials one, writes the request and reads the response; a
 * callback passed along with that read later returns the connection to the pool or closes it. The
 * pool's mutex guards the idle queues, and callbacks hold the pool only weakly, so a response may
 * outlive its Transport.
 */
#include "base/http/transport.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>

#include "base/http/client_conn.h"
#include "base/net/ip.h"
#include "base/net/tcp.h"

namespace qv::http {

using namespace std::chrono_literals;

// A colon counts only behind the last bracket, which keeps IPv6 colons out: "[::1]" has its last
// colon at 2 and bracket at 4, so no port; "[::1]:80" has them at 5 and 4, so a port. With
// neither, -1 > -1 is false.
bool HasPort(std::string_view host) {
  auto colon = host.rfind(':');
  auto bracket = host.rfind(']');
  long c = colon == std::string_view::npos ? -1 : static_cast<long>(colon);
  long b = bracket == std::string_view::npos ? -1 : static_cast<long>(bracket);
  return c > b;
}

namespace {

std::string DefaultPort(const Url& url) {
  std::string s = SchemeOf(url);
  if (s == "http") return "80";
  if (s == "https") return "443";
  return "";
}

}  // namespace

std::string CanonicalAddr(const Url& url) {
  std::string host(url.encoded_host_and_port());
  if (HasPort(host)) return host;
  return host + ":" + DefaultPort(url);
}

Result<net::ConnPtr> DialTlsSystem(std::string_view network, std::string_view address) {
  auto ctx = net::TlsContext::NewClient();
  if (!ctx) return Fail(ctx.error());
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto tls = net::DialTls(address, *ctx, hp->host, Duration::zero());
  if (!tls) return Fail(tls.error());
  return net::ConnPtr(*tls);
}

// Each queue runs from the longest idle at the front to the latest at the back. The limit is set
// once, in the Transport's constructor, before the pool is used.
struct Transport::Pool {
  std::mutex mu;
  std::map<std::string, std::deque<Idle>> idle;
  size_t max_per_host;

  void Put(const std::string& key, net::ConnPtr conn) {
    (void)conn->SetDeadline(std::nullopt);
    std::lock_guard lk(mu);
    auto& q = idle[key];
    // A limit of 0 turns pooling off, as even an empty queue is then full.
    if (q.size() >= max_per_host) {
      (void)conn->Close();
      return;
    }
    q.push_back({std::move(conn), Clock::now()});
  }
};

Transport::Transport(TransportOptions options) : options_(std::move(options)), pool_(std::make_shared<Pool>()) {
  pool_->max_per_host = options_.max_idle_per_host;
}

Transport::~Transport() { CloseIdleConnections(); }

void Transport::CloseIdleConnections() {
  std::map<std::string, std::deque<Idle>> idle;
  {
    std::lock_guard lk(pool_->mu);
    // Swapped out under the lock and closed after it is released. Connections in use are not in
    // the map, so they are untouched.
    idle.swap(pool_->idle);
  }
  for (auto& [key, q] : idle) {
    for (auto& i : q) (void)i.conn->Close();
  }
}

namespace {

// An idle connection the server has closed (or written to unasked) is
// useless; a read that times out at once shows it is still open and quiet.
bool StillOpen(net::Conn& conn) {
  (void)conn.SetReadDeadline(After(1ms));
  uint8_t b[1];
  auto r = conn.Read(b);
  (void)conn.SetReadDeadline(std::nullopt);
  // Data makes n nonzero, and an end or failure gives an error that is not a timeout; each rules
  // the connection out. A byte read here is lost, so such a connection could not be used anyway.
  return r.n == 0 && r.err.Timeout();
}

}  // namespace

net::ConnPtr Transport::TakeIdle(const std::string& key) {
  for (;;) {
    Idle idle;
    {
      std::lock_guard lk(pool_->mu);
      auto it = pool_->idle.find(key);
      if (it == pool_->idle.end() || it->second.empty()) return nullptr;
      // Newest first, and removed under the lock, so two callers never get the same connection.
      // The probe below can wait a millisecond and runs with the lock released.
      idle = std::move(it->second.back());
      it->second.pop_back();
    }
    // Age is tested first, so an expired connection is closed without a probe.
    if (Clock::now() - idle.since < options_.idle_timeout && StillOpen(*idle.conn)) return idle.conn;
    (void)idle.conn->Close();
  }
}

Result<net::ConnPtr> Transport::Dial(std::string_view scheme, const std::string& address) {
  // https looks only at dial_tls; setting dial alone does not change how it connects.
  if (scheme == "https") return options_.dial_tls ? options_.dial_tls("tcp", address) : DialTlsSystem("tcp", address);
  if (options_.dial) return options_.dial("tcp", address);
  auto tcp = net::DialTcp(address);
  if (!tcp) return Fail(tcp.error());
  return net::ConnPtr(*tcp);
}

Result<Response> Transport::RoundTrip(Request& req) {
  std::string scheme = SchemeOf(req.url);
  if (scheme != "http" && scheme != "https") {
    return Fail(Error::New("unsupported protocol scheme \"" + scheme + "\""));
  }
  if (req.url.encoded_host().empty()) return Fail(Error::New("http: no Host in request URL"));
  std::string address = CanonicalAddr(req.url);
  // The scheme is part of the key, so plain and TLS connections to one address never mix.
  std::string key = scheme + "://" + address;
  net::ConnPtr conn = TakeIdle(key);
  if (!conn) {
    auto dialed = Dial(scheme, address);
    if (!dialed) return Fail(dialed.error());
    conn = *dialed;
  }
  (void)conn->SetDeadline(req.deadline);
  auto cc = std::make_shared<ClientConn>(conn);
  if (auto e = cc->WriteRequest(req)) {
    (void)conn->Close();
    return Fail(e);
  }
  bool asked_close = boost::beast::iequals(Get(req.header, "Connection"), "close");
  // If the Transport is gone when the callback runs, lock gives null and the connection is closed
  // instead of pooled.
  std::weak_ptr<Pool> pool = pool_;
  auto resp = cc->ReadResponse(req.method, false, [pool, key, conn, asked_close](bool reusable) {
    auto p = pool.lock();
    if (reusable && !asked_close && p) {
      p->Put(key, conn);
    } else {
      (void)conn->Close();
    }
  });
  if (!resp) {
    (void)conn->Close();
    return Fail(resp.error());
  }
  return resp;
}

}  // namespace qv::http
