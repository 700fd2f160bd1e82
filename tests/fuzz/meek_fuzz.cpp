// The polling session's receive side on arbitrary replies from the server.
// Each reply is raw HTTP read by the client's own response reader; a model
// of the session's rules (200 carries data, 205 ends the session, anything
// else or a broken reply is tried again, five tries in all) says exactly
// what the user must read before end of stream.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/client_conn.h"
#include "base/http/message.h"
#include "common/meek/duplex.h"
#include "common/meek/round_tripper.h"
#include "fixtures/scripted_conn.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace std::chrono_literals;
using qv::fixtures::ScriptedConn;
namespace http = qv::http;

// One reply as the session's transport would give it: parsed from its raw
// bytes, with the body streaming from them.
struct Parsed {
  std::shared_ptr<http::ClientConn> conn;
  qv::Result<http::Response> resp;
};

Parsed Parse(const std::string& raw) {
  auto conn = std::make_shared<http::ClientConn>(std::make_shared<ScriptedConn>(raw));
  auto resp = conn->ReadResponse("POST", false);
  return {conn, std::move(resp)};
}

// The body a reply carries as the reader sees it, and whether it ended well.
std::pair<std::string, bool> BodyOf(const std::string& raw) {
  Parsed p = Parse(raw);
  if (!p.resp) return {"", false};
  auto body = qv::io::ReadAll(*p.resp->body, 1 << 20);
  if (body) return {*body, true};
  // What came before the failure still counts: read it again piece by piece.
  Parsed again = Parse(raw);
  std::string got;
  uint8_t buf[65536];
  for (;;) {
    auto r = again.resp->body->Read(buf);
    got.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) return {got, false};
  }
}

// Answers with the next reply; once they run out, a failure.
class Replies : public qv::meek::ClosableRoundTripper {
 public:
  explicit Replies(std::vector<std::string> raw) : raw_(std::move(raw)) {}
  qv::Result<http::Response> RoundTrip(http::Request&) override {
    std::lock_guard lk(mu_);
    if (next_ >= raw_.size()) return qv::Fail(qv::Error::New("no more replies"));
    Parsed p = Parse(raw_[next_++]);
    if (!p.resp) return p.resp;
    kept_.push_back(p.conn);
    return p.resp;
  }
  qv::Error Close() override { return {}; }

 private:
  std::mutex mu_;
  std::vector<std::string> raw_;
  size_t next_ = 0;
  std::vector<std::shared_ptr<http::ClientConn>> kept_;
};

// Always 200 with an empty body.
class Accepting : public qv::meek::ClosableRoundTripper {
 public:
  qv::Result<http::Response> RoundTrip(http::Request&) override {
    http::Response r;
    r.status = 200;
    r.content_length = 0;
    r.body = http::StringBody("");
    return r;
  }
  qv::Error Close() override { return {}; }
};

std::string Expected(const std::vector<std::string>& replies) {
  std::string out;
  size_t next = 0;
  for (;;) {
    for (int tries = 1;; ++tries) {
      if (next >= replies.size()) {
        if (tries == 5) return out;
        continue;
      }
      const std::string& raw = replies[next++];
      Parsed p = Parse(raw);
      if (p.resp && p.resp->status == 200) {
        auto [body, ok] = BodyOf(raw);
        out += body;
        if (!ok) return out;
        break;
      }
      if (p.resp && p.resp->status == 205) return out;
      if (tries == 5) return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int threads = qv::fuzz::Threads();
  qv::fuzz::Input in(data, size);
  std::vector<std::string> replies;
  while (!in.empty() && replies.size() < 16) replies.push_back(in.Part(4096));
  std::string want = Expected(replies);
  auto gen = std::make_shared<qv::meek::DomainFrontingPollRequestGenerator>(
      http::Url("https://front.test/poll"), "service.test");
  auto session = qv::meek::NewDuplexClientSession(std::make_shared<Accepting>(), std::make_shared<Replies>(replies),
                                                  gen, {.retry_pause = 0s});
  QV_FUZZ_CHECK(session.has_value());
  auto& conn = **session;
  (void)conn.SetReadDeadline(qv::After(20s));
  auto got = qv::io::ReadAll(conn, 1 << 20);
  QV_FUZZ_CHECK(got.has_value());
  QV_FUZZ_CHECK(*got == want);
  (void)conn.Close();
  qv::fuzz::WaitForThreads(threads);
  return 0;
}
