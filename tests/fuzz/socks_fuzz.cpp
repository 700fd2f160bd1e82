// The SOCKS5 readers of both sides on arbitrary bytes: the server's method
// negotiation and request, the client's negotiation answer and reply. Each
// takes exactly one message's bytes, and a message read writes back as the
// very bytes it was read from.
#include <cstdint>
#include <memory>
#include <string>

#include "common/socks/auth.h"
#include "common/socks/message.h"
#include "fixtures/scripted_conn.h"
#include "fuzz/fuzz_input.h"

namespace {

using qv::fixtures::ScriptedConn;
namespace socks = qv::socks;

struct Recorder : qv::net::Writer {
  std::string bytes;
  qv::net::IoResult Write(std::span<const uint8_t> b) override {
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {b.size(), {}};
  }
};

// What the reader took from input, given what it left.
std::string Consumed(const std::string& input, const ScriptedConn& conn) {
  std::string rest = conn.unread();
  QV_FUZZ_CHECK(rest.size() <= input.size());
  QV_FUZZ_CHECK(input.compare(input.size() - rest.size(), rest.size(), rest) == 0);
  return input.substr(0, input.size() - rest.size());
}

template <class Message, class WriteFn>
void CheckRewrite(const Message& m, uint8_t type, const std::string& consumed, WriteFn write) {
  Recorder rec;
  auto w = write(rec, m);
  // An address of type 1 or 4 always writes again; a name only when it fits.
  if (type == socks::kHostIPv4 || type == socks::kHostIPv6) QV_FUZZ_CHECK(!w.err);
  // RSV is ignored on reading and written as 0.
  std::string want = consumed;
  if (want.size() > 2) want[2] = 0;
  if (!w.err) QV_FUZZ_CHECK(rec.bytes == want);
}

void ServerSide(const std::string& input) {
  auto raw = std::make_shared<ScriptedConn>(input);
  socks::SocksConn conn(raw, std::chrono::seconds(5));
  socks::AnonymousServerAuthenticator auth;
  qv::Error err = auth.ServerAuthenticate(conn);
  std::string greeting = Consumed(input, *raw);
  std::string answer = raw->written();
  if (!err) {
    // 05 n methods..., method 0 among them.
    QV_FUZZ_CHECK(greeting.size() >= 2 && greeting[0] == 5 && greeting.size() == 2u + uint8_t(greeting[1]));
    QV_FUZZ_CHECK(greeting.find('\0', 2) != std::string::npos);
    QV_FUZZ_CHECK(answer == std::string("\x05\x00", 2));
  } else {
    QV_FUZZ_CHECK(answer.empty() || answer == "\x05\xff");
    return;
  }
  auto req = socks::ReadSocksRequest(conn);
  std::string consumed = Consumed(input, *raw).substr(greeting.size());
  if (!req) return;
  QV_FUZZ_CHECK(consumed.size() >= 4 && consumed[0] == 5 && uint8_t(consumed[3]) == req->HostType);
  CheckRewrite(*req, req->HostType, consumed,
               [](Recorder& r, const socks::SocksRequest& m) { return socks::WriteSocksRequest(r, m); });
}

void ClientSide(const std::string& input) {
  auto raw = std::make_shared<ScriptedConn>(input);
  socks::SocksConn conn(raw, std::chrono::seconds(5));
  socks::AnonymousClientAuthenticator auth;
  qv::Error err = auth.ClientAuthenticate(conn);
  QV_FUZZ_CHECK(raw->written() == std::string("\x05\x01\x00", 3));
  std::string answer = Consumed(input, *raw);
  QV_FUZZ_CHECK(answer.size() <= 2);
  QV_FUZZ_CHECK(!err == (answer == std::string("\x05\x00", 2)));
  if (err) return;
  auto rep = socks::ReadSocksReply(conn);
  std::string consumed = Consumed(input, *raw).substr(2);
  if (!rep) return;
  CheckRewrite(*rep, rep->HostType, consumed,
               [](Recorder& r, const socks::SocksReply& m) { return socks::WriteSocksReply(r, m); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Input in(data, size);
  uint8_t side = in.Byte();
  std::string rest = in.Rest();
  if (side & 1) {
    ClientSide(rest);
  } else {
    ServerSide(rest);
  }
  return 0;
}
