/*
 * Carries a byte stream over HTTP by placing a socket pipe between the user and two loop tasks.
 * The user holds one end; on the other, the send loop reads batches and posts them while the
 * receive loop polls and writes the answers back. Both go through roundTrip, which builds a
 * request, and sendRecv, which retries it. They share one handler but use separate transports once
 * the handshake is done. A loop that ends closes the pipe, and the other notices through a failed
 * read or write or through ps_closed_.
 */
#include "common/meek/duplex.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "common/utils/io/socket_pipe.h"

namespace qv::meek {

namespace {

// Bounds one read from the pipe and so the body of one request; response bodies are copied in
// pieces of the same size.
constexpr size_t kMaxBatch = 65536;
// Counts the first try too.
constexpr int kTries = 5;

using ExtraFields = std::vector<std::pair<std::string_view, std::string_view>>;

// The user's end of the pipe pair; the loops serve the other end.
class pollSession : public net::Conn {
 public:
  explicit pollSession(net::ConnPtr pc) : pc(std::move(pc)) {}

  net::IoResult Read(std::span<uint8_t> buf) override { return pc->Read(buf); }
  net::IoResult Write(std::span<const uint8_t> buf) override { return pc->Write(buf); }
  // Closing this end is how the user stops the session: the send loop's read on the other end
  // fails, and that loop then posts the FIN and closes the stream.
  Error Close() override {
    (void)pc->Close();
    return {};
  }
  net::Addr LocalAddr() const override { return pc->LocalAddr(); }
  net::Addr RemoteAddr() const override { return pc->RemoteAddr(); }
  Error SetDeadline(Deadline d) override {
    // Both deadlines are set even if the first call fails; the read error is reported first.
    Error read = pc->SetReadDeadline(d);
    Error write = pc->SetWriteDeadline(d);
    return read ? read : write;
  }
  Error SetReadDeadline(Deadline d) override { return pc->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return pc->SetWriteDeadline(d); }

  const net::ConnPtr pc;
};

// What a 205 means to the loops: the server has ended the session.
Error ConnectionReset() { return OpError("write", "", "", SysError(ECONNRESET)); }

// Reads what is left of a response body and closes it, so the transport's
// connection can carry the next exchange.
void Discard(http::Response& resp) {
  uint8_t buf[4096];
  // Stops at the first error, and the end of the body arrives as one.
  while (!resp.body->Read(buf).err) {
  }
  (void)resp.body->Close();
}

// n counts the bytes handed to the writer; err stays empty when the body was read to its end.
struct ReadResult {
  int64_t n = 0;
  Error err;
};

// Copies the response body into w in pieces of at most kMaxBatch bytes,
// then finishes the body.
ReadResult readResponse(http::Response& resp, net::Writer& w) {
  std::vector<uint8_t> buf(kMaxBatch);
  ReadResult out;
  for (;;) {
    auto r = resp.body->Read(buf);
    // Handled before the error, because one read may give the last bytes together with the end of
    // the body.
    if (r.n > 0) {
      // A failed write stops the copying but still leads to Discard, so the response is finished
      // either way.
      if (auto e = net::WriteAll(w, std::span<const uint8_t>(buf.data(), r.n))) {
        out.err = e;
        break;
      }
      out.n += static_cast<int64_t>(r.n);
    }
    if (r.err) {
      if (!IsEof(r.err)) out.err = r.err;
      break;
    }
  }
  Discard(resp);
  return out;
}

// Owned by both loop tasks; the user holds only the session.
class pollSessionClientHandler {
 public:
  pollSessionClientHandler(std::string session_id, net::ConnPtr ps, std::shared_ptr<ClosableRoundTripper> send,
                           std::shared_ptr<ClosableRoundTripper> recv, std::shared_ptr<PollRequestGenerator> gen,
                           DuplexOptions options)
      : sessionID_(std::move(session_id)),
        ps_(std::move(ps)),
        sendTransport_(std::move(send)),
        recvTransport_(std::move(recv)),
        gen_(std::move(gen)),
        options_(options) {}

  Error duplexHandShake();
  void duplexSendLoop();
  void duplexRecvLoop();
  void CloseStream() {
    // Set before the close, so a receive loop woken by the closed pipe already finds the flag
    // true. Both loops may call this, one after the other or at once.
    ps_closed_.store(true);
    (void)ps_->Close();
  }

 private:
  Result<http::Response> roundTrip(ClosableRoundTripper& t, std::string_view body, const ExtraFields& extra);
  Result<http::Response> sendRecv(ClosableRoundTripper& t, http::Request& req, std::string_view body);

  const std::string sessionID_;
  const net::ConnPtr ps_;
  const std::shared_ptr<ClosableRoundTripper> sendTransport_, recvTransport_;
  // After the handshake both tasks call this generator with no lock between them, so an
  // implementation must allow simultaneous calls.
  const std::shared_ptr<PollRequestGenerator> gen_;
  const DuplexOptions options_;
  std::atomic<bool> ps_closed_{false};
};

Result<http::Response> pollSessionClientHandler::roundTrip(ClosableRoundTripper& t, std::string_view body,
                                                           const ExtraFields& extra) {
  // Each exchange gets a fresh request. The session fields are set after the generator has run, so
  // they replace fields of the same name that it may have set.
  auto req = gen_->GenerateRequest(body);
  if (!req) return Fail(req.error());
  req->header.set("X-Session-Id", sessionID_);
  for (const auto& [name, value] : extra) req->header.set(name, value);
  return sendRecv(t, *req, body);
}

Result<http::Response> pollSessionClientHandler::sendRecv(ClosableRoundTripper& t, http::Request& req,
                                                          std::string_view body) {
  for (int tries = 1;; ++tries) {
    // Filled again for each try, so a retry sends the whole batch whatever the last try left in
    // req. The view points into the send loop's buffer, which is not read into again until this
    // returns.
    req.body.assign(body);
    auto resp = t.RoundTrip(req);
    if (!resp) {
      log::Error("sendRecv error: ", {{"err", resp.error()}});
    } else if (resp->status == 200) {
      // The body is still unread: the caller must finish it before the transport's next request.
      return resp;
    } else {
      // Finished before the retry, which may use the same connection.
      Discard(*resp);
      // An ended session cannot be revived by trying again, so this returns without a pause.
      if (resp->status == 205) return Fail(ConnectionReset());
    }
    // Also waited after the last try: five failures with the default pause of 2 seconds spend 10
    // seconds here before the time-out is reported.
    std::this_thread::sleep_for(options_.retry_pause);
    if (tries == kTries) return Fail(ErrTimeout());
  }
}

Error pollSessionClientHandler::duplexHandShake() {
  auto resp = roundTrip(*sendTransport_, {}, {{"X-Session-Ctrl", "SYN-DUPLEX"}});
  if (!resp) {
    log::Error("fail to finish a SYN request: ", {{"err", resp.error()}});
    return resp.error();
  }
  Discard(*resp);
  // Like every answer, this one may end its connection.
  if (resp->close) (void)sendTransport_->Close();
  return {};
}

void pollSessionClientHandler::duplexSendLoop() {
  std::vector<uint8_t> buf(kMaxBatch);
  for (;;) {
    (void)ps_->SetReadDeadline(std::nullopt);
    auto r = ps_->Read(buf);
    // Reached when the user closes the session and also when the receive loop has called
    // CloseStream; both lead to the FIN below.
    if (r.err) break;
    // An empty batch would cost an exchange and carry nothing.
    if (r.n == 0) continue;
    // The next batch is read only after this one is answered, which keeps the bytes in order;
    // meanwhile the user's writes collect in the pipe.
    auto resp = roundTrip(*sendTransport_, std::string_view(reinterpret_cast<const char*>(buf.data()), r.n), {});
    if (!resp) {
      log::Error("duplexSendLoop error: ", {{"err", resp.error()}});
      // No FIN is sent on this path, as the exchange has already failed for good.
      CloseStream();
      (void)sendTransport_->Close();
      return;
    }
    Discard(*resp);
    if (resp->close) {
      log::Debug("duplexSendLoop: Transport received Close signal from server");
      (void)sendTransport_->Close();
    }
  }
  log::Debug("duplexSendLoop: outbound stream closed");
  // Its failure changes nothing, since the session ends here anyway.
  if (auto fin = roundTrip(*sendTransport_, {}, {{"X-Session-Ctrl", "FIN"}})) (void)fin->body->Close();
  // Comes after the FIN exchange, so until then the receive loop may go on polling.
  CloseStream();
  (void)sendTransport_->Close();
}

void pollSessionClientHandler::duplexRecvLoop() {
  // Once the stream is closed no answer can be delivered, so a live server
  // that keeps answering with empty bodies must not keep this loop polling.
  while (!ps_closed_.load()) {
    // May wait long for an answer; a close in the meantime is noticed when the loop tests the flag
    // again or when writing the answer fails.
    auto resp = roundTrip(*recvTransport_, {}, {{"X-Session-Ctrl", "DUPLEX-RECV"}});
    if (!resp) {
      log::Error("duplexRecvLoop: error roundTrip: ", {{"err", resp.error()}});
      CloseStream();
      break;
    }
    // The error may come from the response or from the pipe, for instance after the user closed
    // it; the stream ends in both cases.
    if (auto r = readResponse(*resp, *ps_); r.err) {
      log::Error("duplexRecvLoop: error readResponse: ", {{"err", r.err}});
      CloseStream();
      break;
    }
    if (resp->close) {
      log::Debug("duplexRecvLoop: Transport received Close signal from server");
      (void)recvTransport_->Close();
    }
  }
  (void)recvTransport_->Close();
}

}  // namespace

Result<http::Request> DomainFrontingPollRequestGenerator::GenerateRequest(std::string_view body) {
  auto req = http::NewRequest("POST", URL.buffer(), std::string(body));
  if (!req) return req;
  req->host = Host;
  req->header.set("Connection", "keep-alive");
  return req;
}

Result<std::string> genSessionID() {
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(Error::New("session id: random source failed"));
  // Eight bytes encode to 12 characters, the last one "=", and EVP_EncodeBlock adds a terminating
  // zero: 13 in all, which fits. n is 12, and stripping the padding leaves 11.
  char text[16];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), raw, sizeof raw);
  std::string id(text, n);
  while (!id.empty() && id.back() == '=') id.pop_back();
  return id;
}

Result<net::ConnPtr> NewDuplexClientSession(std::shared_ptr<ClosableRoundTripper> send,
                                            std::shared_ptr<ClosableRoundTripper> recv,
                                            std::shared_ptr<PollRequestGenerator> gen, DuplexOptions options) {
  auto id = genSessionID();
  if (!id) return Fail(id.error());
  auto [pc, ps] = io::SocketPipe();
  if (!pc) return Fail(Error::New("CreatePipe fail"));
  auto session = std::make_shared<pollSession>(pc);
  auto handler = std::make_shared<pollSessionClientHandler>(*id, ps, std::move(send), std::move(recv), std::move(gen),
                                                            options);
  // Runs before the tasks start, so the handshake has the send transport to itself and a refused
  // session leaves no task behind.
  if (auto e = handler->duplexHandShake()) {
    // Both ends, so the pair gives its share of the loopback listener back.
    (void)session->Close();
    handler->CloseStream();
    return Fail(e);
  }
  // Each task holds the handler, which is freed when both loops have ended. The session does not
  // refer to it, so the user must close the session or let its pipe end go for the loops to stop.
  Spawn("meek-send", [handler] { handler->duplexSendLoop(); });
  Spawn("meek-recv", [handler] { handler->duplexRecvLoop(); });
  return net::ConnPtr(session);
}

}  // namespace qv::meek
