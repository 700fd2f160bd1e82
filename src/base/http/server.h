// A thread-per-connection HTTP/1.1 server with keep-alive.
//
// Each accepted connection runs in a task of its own; its requests are read
// one after the other and handed to the handler with the head parsed and the
// body streaming. The handler answers through a ResponseWriter, or takes the
// raw connection over (Hijack), which a proxy needs for CONNECT.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/http/message.h"
#include "base/sync.h"

namespace qv::http {

namespace wire {
struct BufferedConn;
}

struct ServerRequest {
  std::string method;
  // The request target as on the request line: "/path?q", an absolute URL
  // (proxy requests) or "host:port" (CONNECT).
  std::string target;
  // The target parsed: path and query for origin-form targets; scheme, host
  // and port too for absolute ones. Empty for CONNECT.
  Url url;
  unsigned version = 11;  // 10 or 11
  // Names as the client sent them.
  Fields header;
  // The Host header, else the host of an absolute target, else the CONNECT
  // target.
  std::string host;
  net::Addr remote_addr, local_addr;
  // The request body. Read to its end or not: the server sees to the rest
  // before the next request.
  BodyPtr body;
  // The body's length: 0 when there is none, -1 when it is not known in
  // advance (chunked).
  int64_t content_length = 0;
  // The client asked to close the connection after this exchange.
  bool close = false;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Fields of the response; changes after the head has gone are ignored.
  virtual Fields& Header() = 0;
  // Sets the status (default 200); only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Adds body bytes. They are held back and sent with a Content-Length when
  // the handler returns, unless they grow past 64 KiB: then the head goes
  // out and the body streams (chunked, or raw up to a Content-Length that
  // the handler set).
  virtual IoResult Write(std::span<const uint8_t> bytes) = 0;
  IoResult Write(std::string_view s) { return Write(net::AsBytes(s)); }
  // Sends the head and the bytes held back now; later writes go out as they
  // come. A response that has no body (HEAD, 1xx, 204, 304) still goes out
  // when the handler returns. A writer that holds nothing back ignores it.
  virtual void Flush() {}
  // Flushes, then gives the connection the body goes out on as it is (a
  // Content-Length the handler set, or an HTTP/1.0 client that reads to the
  // connection's end), for moving it there in bulk: bytes written to it are
  // body bytes. None when the body is framed (chunked) or not sent, or the
  // writer has no connection of its own.
  virtual net::Conn* BodyConn() { return nullptr; }
  // Gives the exchange up: nothing more is written and the connection is
  // reset (Conn::Abort), so the client sees a cut message, never a complete
  // one. A writer without a connection of its own ignores it.
  virtual void Abort() {}

  struct Hijacked {
    net::ConnPtr conn;
    // Bytes the client sent after the head that the request body has not
    // consumed; they come before anything read from conn.
    std::string buffered;
  };
  // Takes the connection over: the server writes nothing more on it, and
  // forgets it once the handler returns (until then Close still closes it).
  // Fails once the head has been sent.
  virtual Result<Hijacked> Hijack() = 0;
};

using Handler = std::function<void(ResponseWriter& w, ServerRequest& r)>;

struct ServerOptions {
  // Time allowed to read a request head: for a connection's first request
  // counted from its start, for a later one from its first byte (zero: no
  // limit).
  Duration read_header_timeout = std::chrono::seconds(30);
  // Time a kept-alive connection may wait for the first byte of its next
  // request (zero: read_header_timeout counted from the wait's start).
  Duration idle_timeout = std::chrono::seconds(120);
  // Largest request head, request line included. A longer one is answered
  // with 431 and the connection closes.
  size_t max_header_bytes = 64 * 1024;
  // Connections Serve keeps at once; past it, accepting waits until one
  // ends (zero: no limit).
  size_t max_conns = 4096;
};

// Every connection is served in a task of the server's own, and the server
// is not gone while one runs: a handler may use what owns the server. A
// connection taken over with Hijack is the handler's: Close still closes it
// while the handler runs, but once the handler has returned the server
// neither waits for it nor closes it.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes, then waits for every handler and every Serve: it never returns
  // while a handler runs. A handler may destroy its own server; only the
  // other handlers are waited for then.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on ln until it fails; after Close or Shutdown the result is
  // "http: Server closed" (at once when called afterwards, ln closed).
  // Temporary accept errors are retried with a growing pause.
  Error Serve(net::ListenerPtr ln);
  // Serves one connection in the calling thread until it ends; it counts as
  // a handler of the server (not against max_conns).
  void ServeConn(net::ConnPtr conn);
  // Stops accepting, closes every listener and every connection whose
  // handler or request is still under way. Does not wait (the destructor
  // does).
  void Close();
  // Drains: stops accepting and closes the listeners, closes connections
  // waiting for a request, lets the requests under way end (their
  // connections close after the response) and waits for them until the
  // deadline. Then closes what remains, as Close. The result is a
  // TimeoutError when the deadline passed first. The server stays closed.
  Error Shutdown(Deadline deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Standard reason phrase of a status ("Not Found"), empty when unknown.
std::string_view StatusText(int status);

}  // namespace qv::http
