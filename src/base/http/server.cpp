#include "base/http/server.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include <set>
#include <thread>

#include "base/http/wire.h"
#include "base/log.h"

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

}  // namespace

struct Server::State {
  Handler handler;
  ServerOptions options;
  std::mutex mu;
  bool closed = false;
  std::set<net::ListenerPtr> listeners;
  std::set<net::ConnPtr> conns;

  bool Track(const net::ConnPtr& c) {
    std::lock_guard lk(mu);
    if (closed) return false;
    conns.insert(c);
    return true;
  }
  void Untrack(const net::ConnPtr& c) {
    std::lock_guard lk(mu);
    conns.erase(c);
  }

  void Serve(const net::ConnPtr& conn);
};

void Server::State::Serve(const net::ConnPtr& conn) {
  if (!Track(conn)) {
    conn->Close();
    return;
  }
  auto bc = std::make_shared<wire::BufferedConn>(conn);
  for (bool first = true;; first = false) {
    Duration wait = !first && options.idle_timeout > Duration::zero() ? options.idle_timeout
                                                                        : options.read_header_timeout;
    conn->SetReadDeadline(wait > Duration::zero() ? After(wait) : Deadline());
    auto parser = std::make_unique<wire::Parser<true>>();
    if (auto e = wire::ReadHead(*bc, *parser)) {
      // A message that does not parse gets an answer; a connection that
      // ended or failed does not.
      if (!e.Is<EofError>() && !e.Is<UnexpectedEofError>() && !bc->stream.last_error()) {
        net::WriteAll(*conn, net::AsBytes(kBadRequest));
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
    if (w.hijacked()) {
      Untrack(conn);
      return;
    }
    if (failed) break;
    if (!w.Finish(!req.close)) break;
  }
  Untrack(conn);
  conn->Close();
}

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
}

Server::~Server() { Close(); }

void Server::Close() {
  std::set<net::ListenerPtr> listeners;
  std::set<net::ConnPtr> conns;
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    listeners.swap(state_->listeners);
    conns.swap(state_->conns);
  }
  for (auto& l : listeners) l->Close();
  for (auto& c : conns) c->Close();
}

void Server::ServeConn(net::ConnPtr conn) { state_->Serve(conn); }

Error Server::Serve(net::ListenerPtr ln) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) {
      ln->Close();
      return Error::New("http: Server closed");
    }
    state_->listeners.insert(ln);
  }
  Duration pause = Duration::zero();
  for (;;) {
    auto c = ln->Accept();
    if (!c) {
      {
        std::lock_guard lk(state_->mu);
        if (state_->closed) return Error::New("http: Server closed");
      }
      if (!c.error().Temporary()) {
        std::lock_guard lk(state_->mu);
        state_->listeners.erase(ln);
        return c.error();
      }
      pause = pause == Duration::zero() ? Duration(5ms) : std::min<Duration>(pause * 2, 1s);
      log::Error("http: Accept error; retrying", {{"err", c.error()}, {"delay", pause}});
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = Duration::zero();
    Spawn("http-conn", [state = state_, conn = *c] { state->Serve(conn); });
  }
}

}  // namespace qv::http
