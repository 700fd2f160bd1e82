#include "base/http/server.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>

#include "base/http/wire.h"
#include "base/log.h"
#include "base/task_scope.h"

namespace qv::http {

namespace bh = boost::beast::http;
using namespace std::chrono_literals;

std::string_view StatusText(int status) {
  auto s = bh::obsolete_reason(static_cast<bh::status>(status));
  return s == "<unknown-status>" ? std::string_view() : std::string_view(s.data(), s.size());
}

namespace {

// Request bytes read past a handler that left its body unread, before the
// connection is given up instead.
constexpr size_t kMaxDrain = 256 * 1024;
// Body bytes held back before the head goes out and the body streams.
constexpr size_t kHoldBack = 64 * 1024;

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

class Writer : public ResponseWriter {
 public:
  Writer(std::shared_ptr<wire::BufferedConn> bc, const ServerRequest& req, std::shared_ptr<wire::ParserBody<true>> body)
      : bc_(std::move(bc)), req_(req), body_(std::move(body)) {}

  Fields& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  IoResult Write(std::span<const uint8_t> bytes) override {
    if (hijacked_) return {0, Error::New("http: connection has been hijacked")};
    if (aborted_) return {0, Error::New("http: response aborted")};
    WriteHeader(200);
    if (!BodyAllowed(status_)) {
      return {0, Error::New("http: request method or response status code does not allow body")};
    }
    if (err_) return {0, err_};
    if (!head_sent_) {
      held_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (held_.size() > kHoldBack) StartStreaming();
      return {bytes.size(), err_};
    }
    SendBody(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return {err_ ? 0 : bytes.size(), err_};
  }

  void Flush() override {
    if (hijacked_ || aborted_ || head_sent_) return;
    WriteHeader(200);
    if (BodyAllowed(status_) && req_.method != "HEAD") StartStreaming();
  }

  net::Conn* BodyConn() override {
    Flush();
    if (!head_sent_ || chunked_ || aborted_ || err_ || req_.method == "HEAD") return nullptr;
    return bc_->conn.get();
  }

  void Abort() override {
    aborted_ = true;
    // A reset, not a clean end: a body without a length of its own would
    // otherwise look complete.
    bc_->conn->Abort();
  }

  Result<Hijacked> Hijack() override {
    if (aborted_) return Fail(Error::New("http: response aborted"));
    if (head_sent_) return Fail(Error::New("http: hijack after the response head was sent"));
    if (hijacked_) return Fail(Error::New("http: connection has been hijacked"));
    hijacked_ = true;
    Hijacked h{bc_->conn, boost::beast::buffers_to_string(bc_->buffer.data())};
    bc_->buffer.consume(bc_->buffer.size());
    return h;
  }

  bool hijacked() const { return hijacked_; }

  // Ends the exchange; true when the connection can carry another request.
  bool Finish(bool keep_alive) {
    if (aborted_) return false;
    WriteHeader(200);
    keep_alive = keep_alive && !boost::beast::iequals(Get(header_, "Connection"), "close");
    if (!head_sent_) {
      keep_alive = keep_alive && SettleRequestBody();
      size_t n = BodyAllowed(status_) ? held_.size() : 0;
      std::string out = Head(keep_alive, false, n);
      if (req_.method != "HEAD" && BodyAllowed(status_)) out += held_;
      Send(out);
    } else {
      if (chunked_) Send("0\r\n\r\n");
      keep_alive = keep_alive && stream_keep_ && SettleRequestBody();
    }
    return keep_alive && !err_;
  }

 private:
  // Reads what the handler left of the request body, within reason.
  bool SettleRequestBody() {
    if (body_->ended()) return true;
    auto left = ReadAll(*body_, kMaxDrain);
    return left.has_value();
  }

  std::string Head(bool keep_alive, bool streaming, size_t length) {
    if (!keep_alive) {
      header_.set(bh::field::connection, "close");
    } else if (req_.version == 10) {
      header_.set(bh::field::connection, "keep-alive");
    }
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(StatusText(status_)) + "\r\n";
    for (const auto& f : header_) {
      std::string_view name = f.name_string();
      if (!wire::ValidFieldName(name)) continue;
      std::string value(f.value());
      // A handler's text never adds lines of its own.
      for (char& c : value) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
      }
      out.append(name).append(": ").append(value).append("\r\n");
    }
    bool has_length = header_.find(bh::field::content_length) != header_.end();
    // A HEAD answer with no length of its own says nothing about the length.
    bool head_unknown = req_.method == "HEAD" && length == 0;
    if (BodyAllowed(status_) && !streaming && !has_length && !head_unknown) {
      out += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (streaming && chunked_) out += "Transfer-Encoding: chunked\r\n";
    return out + "\r\n";
  }

  void StartStreaming() {
    bool has_length = header_.find(bh::field::content_length) != header_.end();
    // An HTTP/1.0 client reads a body of unknown length to the end of the
    // connection.
    chunked_ = !has_length && req_.version == 11;
    stream_keep_ = (chunked_ || has_length) && !req_.close;
    std::string out = Head(stream_keep_, true, 0);
    head_sent_ = true;
    std::string held = std::move(held_);
    held_.clear();
    if (req_.method == "HEAD") {
      Send(out);
      return;
    }
    Send(out + Frame(held));
  }

  std::string Frame(std::string_view data) const {
    if (!chunked_ || data.empty()) return std::string(data);
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
  }

  void SendBody(std::string_view data) {
    if (req_.method == "HEAD") return;
    if (chunked_) {
      Send(Frame(data));
    } else {
      Send(data);
    }
  }

  void Send(std::string_view bytes) {
    if (err_ || bytes.empty()) return;
    err_ = net::WriteAll(*bc_->conn, net::AsBytes(bytes));
  }

  std::shared_ptr<wire::BufferedConn> bc_;
  const ServerRequest& req_;
  std::shared_ptr<wire::ParserBody<true>> body_;
  Fields header_;
  int status_ = 0;
  std::string held_;
  bool head_sent_ = false, chunked_ = false, hijacked_ = false, stream_keep_ = false, aborted_ = false;
  Error err_;
};

const char kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
const char kHeadTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

Error ServerClosed() { return Error::New("http: Server closed"); }

// Reads at least one byte into the connection's buffer; false when the
// connection ended or failed first.
bool Fill(wire::BufferedConn& bc) {
  constexpr size_t kFillSize = 4096;
  for (;;) {
    auto room = bc.buffer.prepare(kFillSize);
    auto r = bc.conn->Read({static_cast<uint8_t*>(room.data()), room.size()});
    bc.buffer.commit(r.n);
    if (r.n > 0) return true;
    if (r.err) return false;
  }
}

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  Handler handler;
  ServerOptions options;
  // Serve loops and their listeners.
  TaskScope accepting;
  // Connection tasks and their connections.
  TaskScope serving;

  // Connections Serve accepted and still serves.
  Slots slots;
  // Closed when accepting stops for good.
  Latch stopped;
  std::mutex mu;
  bool draining = false;  // no more requests
  // Connections waiting for the first byte of a request: a drain closes
  // them at once.
  std::set<net::ConnPtr> idle;

  Error AcceptLoop(const net::ListenerPtr& ln);
  // False once draining: the connection takes no new request.
  bool EnterIdle(const net::ConnPtr& c);
  void LeaveIdle(const net::ConnPtr& c);
  bool Draining();
  // Stops accepting and new requests; returns the idle connections.
  std::set<net::ConnPtr> Stop();

  void Serve(const net::ConnPtr& conn);
};

bool Server::State::EnterIdle(const net::ConnPtr& c) {
  std::lock_guard lk(mu);
  if (draining) return false;
  idle.insert(c);
  return true;
}

void Server::State::LeaveIdle(const net::ConnPtr& c) {
  std::lock_guard lk(mu);
  idle.erase(c);
}

bool Server::State::Draining() {
  std::lock_guard lk(mu);
  return draining;
}

std::set<net::ConnPtr> Server::State::Stop() {
  stopped.Close();
  slots.Stop();
  std::lock_guard lk(mu);
  draining = true;
  return std::move(idle);
}

void Server::State::Serve(const net::ConnPtr& conn) {
  // Registered for as long as this task runs, a taken-over connection too.
  auto registered = serving.Track(conn);
  if (!registered) return;
  auto bc = std::make_shared<wire::BufferedConn>(conn);
  const Duration header_time = options.read_header_timeout;
  auto header_deadline = [&] { return header_time > Duration::zero() ? After(header_time) : Deadline(); };
  // The first request's head is timed from the connection's start.
  conn->SetReadDeadline(header_deadline());
  for (bool first = true;; first = false) {
    // Also when a request is buffered already: once the server stops, no
    // handler is called again (the last one may have destroyed its owner).
    if (Draining()) break;
    if (bc->buffer.size() == 0) {
      if (!EnterIdle(conn)) break;
      if (!first) {
        conn->SetReadDeadline(options.idle_timeout > Duration::zero() ? After(options.idle_timeout)
                                                                      : header_deadline());
      }
      bool got = Fill(*bc);
      LeaveIdle(conn);
      if (!got) break;
    }
    if (!first) conn->SetReadDeadline(header_deadline());
    auto parser = std::make_unique<wire::Parser<true>>();
    parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
    parser->body_limit(boost::none);
    boost::system::error_code ec;
    bh::read_header(bc->stream, bc->buffer, *parser, ec);
    if (ec) {
      // A message that does not parse gets an answer; a connection that
      // ended or failed does not.
      if (ec == bh::error::header_limit) {
        (void)net::WriteAll(*conn, net::AsBytes(kHeadTooLarge));
      } else if (Error e = bc->ToError(ec, "malformed HTTP message");
                 !e.Is<EofError>() && !e.Is<UnexpectedEofError>() && !bc->stream.last_error()) {
        (void)net::WriteAll(*conn, net::AsBytes(kBadRequest));
      }
      break;
    }
    conn->SetReadDeadline(std::nullopt);
    const auto& msg = parser->get();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version();
    req.header = static_cast<const Fields&>(msg);
    req.remote_addr = conn->RemoteAddr();
    req.local_addr = conn->LocalAddr();
    req.close = !parser->keep_alive();
    if (parser->chunked()) {
      req.content_length = -1;
    } else if (auto len = parser->content_length()) {
      req.content_length = static_cast<int64_t>(*len);
    }
    req.host = Get(req.header, "Host");
    if (req.method == "CONNECT") {
      if (req.host.empty()) req.host = req.target;
    } else if (auto u = boost::urls::parse_uri_reference(req.target)) {
      req.url = *u;
      if (req.host.empty()) req.host = std::string(req.url.encoded_host_and_port());
    }
    bool expects_continue = req.version == 11 && boost::beast::iequals(Get(req.header, "Expect"), "100-continue");
    bool body_done = parser->is_done();
    auto body = std::make_shared<wire::ParserBody<true>>(bc, std::move(parser), false, nullptr);
    if (body_done) body->Read({});
    if (expects_continue && !body_done) {
      body->SetBeforeRead([conn] { net::WriteAll(*conn, net::AsBytes("HTTP/1.1 100 Continue\r\n\r\n")); });
    }
    req.body = body;
    Writer w(bc, req, body);
    bool failed = false;
    try {
      handler(w, req);
    } catch (const std::exception& e) {
      log::Error("http: handler failed", {{"remote", req.remote_addr}, {"err", std::string(e.what())}});
      failed = true;
    }
    // A taken-over connection is the handler's from here on.
    if (w.hijacked()) return;
    if (failed) break;
    if (!w.Finish(!req.close && !Draining())) break;
  }
  conn->Close();
}

Error Server::State::AcceptLoop(const net::ListenerPtr& ln) {
  auto registered = accepting.Track(ln);
  if (!registered) return ServerClosed();
  Duration pause = Duration::zero();
  for (;;) {
    if (!slots.Acquire()) return ServerClosed();
    auto c = ln->Accept();
    if (!c) {
      slots.Release();
      if (stopped.Closed()) return ServerClosed();
      if (!c.error().Temporary()) return c.error();
      pause = pause == Duration::zero() ? Duration(5ms) : std::min<Duration>(pause * 2, 1s);
      log::Error("http: Accept error; retrying", {{"err", c.error()}, {"delay", pause}});
      if (stopped.WaitFor(pause)) return ServerClosed();
      continue;
    }
    pause = Duration::zero();
    net::ConnPtr conn = *c;
    // The task keeps the state: a handler may destroy the server.
    bool started = serving.Spawn("http-conn", [self = shared_from_this(), conn] {
      self->Serve(conn);
      self->slots.Release();
    });
    if (!started) {
      conn->Close();
      slots.Release();
    }
  }
}

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
  state_->slots.SetLimit(options.max_conns);
}

Server::~Server() {
  Close();
  state_->accepting.Wait();
  state_->serving.Wait();
}

void Server::Close() {
  state_->Stop();
  state_->accepting.Cancel();
  state_->serving.Cancel();
}

Error Server::Shutdown(Deadline deadline) {
  auto state = state_;
  auto idle = state->Stop();
  state->accepting.Cancel();
  for (const auto& c : idle) c->Close();
  // Serve loops first: one may still be starting the task of a connection
  // it accepted just before its listener closed.
  bool drained = state->accepting.Wait(deadline) && state->serving.Wait(deadline);
  state->serving.Cancel();
  return drained ? Error() : ErrTimeout();
}

void Server::ServeConn(net::ConnPtr conn) {
  auto state = state_;
  if (!state->serving.Run([&] { state->Serve(conn); })) conn->Close();
}

Error Server::Serve(net::ListenerPtr ln) {
  auto state = state_;
  Error err = ServerClosed();
  if (!state->accepting.Run([&] { err = state->AcceptLoop(ln); })) ln->Close();
  return err;
}

}  // namespace qv::http
