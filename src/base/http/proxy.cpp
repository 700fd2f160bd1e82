/*
 * Splits each request by method. CONNECT takes the connection over and passes it to the hook's
 * action; anything else must carry an absolute URL, goes to the request hook, and the Response
 * that comes back is copied to the writer. Both hooks live in the server's handler, which runs in
 * one task per connection, so they can be called from several threads at once.
 */
#include "base/http/proxy.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/log.h"
#include "base/net/tcp.h"
#include "base/net/wrap.h"

namespace qv::http {

namespace {

constexpr std::string_view kConnectEstablished = "HTTP/1.0 200 OK\r\n\r\n";

// Reads first the bytes that came in with the CONNECT head, then the
// connection itself.
class PrefixedConn : public net::ConnWrapper {
 public:
  PrefixedConn(net::ConnPtr conn, std::string prefix) : ConnWrapper(std::move(conn)), prefix_(std::move(prefix)) {}

  // One call never mixes the two sources: with 5 prefix bytes and a 3-byte buffer, reads give 3,
  // then 2, and only the third reaches the connection. A short read is therefore normal here and
  // avoids waiting on the network while prefix bytes are at hand.
  IoResult Read(std::span<uint8_t> buf) override {
    if (at_ == prefix_.size()) return inner_->Read(buf);
    size_t n = std::min(buf.size(), prefix_.size() - at_);
    std::copy_n(prefix_.data() + at_, n, buf.data());
    at_ += n;
    return {n, {}};
  }

 private:
  std::string prefix_;
  size_t at_ = 0;
};

bool HasBody(const ServerRequest& req, int status) {
  return req.method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

// The response writer as a stream whose bytes go on as they come: a proxy
// must not sit on a stream.
class FlushingWriter : public io::Writer {
 public:
  explicit FlushingWriter(ResponseWriter& w) : w_(w) {}
  // The server's writer holds early bytes back; the flush after the first write pushes the head
  // and those bytes out. Once the head is sent, its Flush does nothing and writes go straight
  // through.
  IoResult Write(std::span<const uint8_t> buf) override {
    auto r = w_.Write(buf);
    if (!r.err) w_.Flush();
    return r;
  }

 private:
  ResponseWriter& w_;
};

void SendResponse(ResponseWriter& w, const ServerRequest& req, Response& resp) {
  Fields& h = w.Header();
  // insert, not set, so repeated fields such as Set-Cookie stay separate.
  for (const auto& f : resp.header) h.insert(f.name_string(), f.value());
  // Has to run before the head goes out. Transfer-Encoding goes because the writer picks its own
  // framing, while Content-Length stays and lets BodyConn offer the raw connection.
  RemoveHopByHopHeaders(h);
  w.WriteHeader(resp.status);
  if (HasBody(req, resp.status)) {
    // Straight onto the connection where the framing allows, else through
    // the writer.
    FlushingWriter through(w);
    // Sends the head first, so bytes written to the raw connection land behind it.
    net::Conn* raw = w.BodyConn();
    io::Writer& dst = raw ? static_cast<io::Writer&>(*raw) : through;
    auto moved = io::Copy(dst, *resp.body);
    resp.body->Close();
    if (moved.err) w.Abort();
    return;
  }
  resp.body->Close();
}

void ServeConnect(ResponseWriter& w, ServerRequest& req, const ConnectHook& on_connect) {
  ConnectAction action = on_connect(req.target, req);
  // A refusal takes the connection over as well: left to the server, the exchange would finish
  // with its default status 200, which a client would read as an open tunnel.
  auto hijacked = w.Hijack();
  if (!hijacked) {
    log::Error("http proxy: CONNECT take-over failed", {{"err", hijacked.error()}});
    return;
  }
  net::ConnPtr client = hijacked->conn;
  // The empty-action test comes first, so nothing is written for a refused client.
  if (!action.Hijack || net::WriteAll(*client, net::AsBytes(kConnectEstablished))) {
    client->Close();
    return;
  }
  if (!hijacked->buffered.empty()) client = std::make_shared<PrefixedConn>(client, std::move(hijacked->buffered));
  // The request belongs to the server's loop, so the action must not keep a reference to it after
  // returning.
  action.Hijack(req, std::move(client));
}

void ServeProxy(ResponseWriter& w, ServerRequest& req, const RequestHook& on_request, const ConnectHook& on_connect) {
  if (req.method == "CONNECT") {
    ServeConnect(w, req, on_connect);
    return;
  }
  // A target such as "/path" has no scheme or authority, and one that failed to parse left the URL
  // empty; both end here.
  if (!req.url.has_scheme() || !req.url.has_authority()) {
    w.Header().set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    w.Write("only proxy requests are served\n");
    return;
  }
  RemoveHopByHopHeaders(req.header);
  Response resp = on_request(req);
  SendResponse(w, req, resp);
}

}  // namespace

Response NewResponse(int status, std::string_view content_type, std::string body) {
  Response resp;
  resp.status = status;
  resp.reason = std::string(StatusText(status));
  resp.header.set("Content-Type", content_type);
  resp.header.set("Content-Length", std::to_string(body.size()));
  resp.content_length = static_cast<int64_t>(body.size());
  // The body is moved last, since both lengths above are taken from it.
  resp.body = StringBody(std::move(body));
  return resp;
}

void RemoveHopByHopHeaders(Fields& fields) {
  static constexpr std::string_view kHopByHop[] = {
      "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
      "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
  };
  // Copies, not views: the tokens point into the Connection values, which the first erase loop
  // below frees.
  std::vector<std::string> named;
  auto [begin, end] = fields.equal_range("Connection");
  for (auto it = begin; it != end; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view token = v.substr(0, comma);
      // For "close, X-Foo" the first pass takes "close" and leaves " X-Foo"; the second finds no
      // comma, takes the rest and empties v, which ends the loop. Blank items, as in "a,,b", are
      // dropped.
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) named.emplace_back(token);
    }
  }
  for (auto name : kHopByHop) fields.erase(name);
  for (const auto& name : named) fields.erase(name);
}

ProxyServer::ProxyServer(RequestHook on_request, ConnectHook on_connect, ServerOptions options)
    : server_(
          [on_request = std::move(on_request), on_connect = std::move(on_connect)](ResponseWriter& w,
                                                                                  ServerRequest& r) {
            ServeProxy(w, r, on_request, on_connect);
          },
          options) {}

Error ProxyServer::Serve(net::ListenerPtr ln) { return server_.Serve(std::make_shared<net::NoDelayListener>(std::move(ln))); }

void ProxyServer::Close() { server_.Close(); }

Error ProxyServer::Shutdown(Deadline deadline) { return server_.Shutdown(deadline); }

}  // namespace qv::http
