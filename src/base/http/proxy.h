// A forward-proxy server on Server, with one hook for plain proxied requests
// and one for CONNECT. It fetches nothing itself: the hooks do the carrying.
//
// A plain request (absolute URL) goes to the request hook with its
// hop-by-hop headers removed (Connection and the headers it names,
// Proxy-Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization, TE,
// Trailer, Transfer-Encoding, Upgrade); the framing of its body is in
// content_length. The response the hook gives goes to the client without
// its hop-by-hop headers, its body streamed as it is read (in bulk, straight
// onto the client's connection where the framing allows), then closed. A
// body that fails before its end resets the client's connection, so the
// client never takes a cut body for a whole one. The client's connection is kept
// alive between requests as HTTP/1.1 allows.
//
// A CONNECT goes to the connect hook. Refused, the client's connection is
// closed without an answer. Taken over, the client gets
// "HTTP/1.0 200 OK\r\n\r\n" and the action's function gets the raw
// connection, which then belongs to it; the bytes the client sent behind the
// CONNECT head come first when that connection is read.
//
// Requests of neither kind get 400.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/http/server.h"

namespace qv::http {

// What the connect hook decides.
struct ConnectAction {
  // Takes the client's connection over; empty: refuse.
  std::function<void(ServerRequest& req, net::ConnPtr client)> Hijack;

  static ConnectAction Reject() { return {}; }
};

// Given a plain proxied request, the response for the client.
using RequestHook = std::function<Response(ServerRequest& req)>;
// Given the CONNECT target ("host:port" as the client wrote it) and the
// CONNECT request.
using ConnectHook = std::function<ConnectAction(std::string_view host, ServerRequest& req)>;

// A response the proxy makes itself: status, Content-Type, the body with its
// Content-Length.
Response NewResponse(int status, std::string_view content_type, std::string body);

// Removes the hop-by-hop headers named above.
void RemoveHopByHopHeaders(Fields& fields);

class ProxyServer {
 public:
  ProxyServer(RequestHook on_request, ConnectHook on_connect, ServerOptions options = {});

  // Serves ln until it fails or Close; like Server::Serve. Accepted TCP
  // connections get no-delay, so the last small write of a message is not
  // held back waiting for an acknowledgement.
  Error Serve(net::ListenerPtr ln);
  // Serves one connection in the calling thread until it ends; like
  // Server::ServeConn.
  void ServeConn(net::ConnPtr conn) { server_.ServeConn(std::move(conn)); }
  // Closes the listeners and every client connection, CONNECT tunnels whose
  // action still runs included; like Server::Close.
  void Close();
  // Stops accepting and waits for the exchanges and tunnels under way until
  // the deadline, then closes what remains; like Server::Shutdown.
  Error Shutdown(Deadline deadline);

 private:
  Server server_;
};

}  // namespace qv::http
