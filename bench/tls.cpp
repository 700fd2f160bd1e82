// Throughput of a TLS session over loopback TCP, beside a straight loopback
// transfer measured in the same run.
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/net/tcp.h"
#include "base/net/tls.h"
#include "fixtures/test_ca.h"

namespace {

using namespace qv;
using namespace std::chrono_literals;

constexpr size_t kTotal = size_t{512} << 20;
constexpr size_t kChunk = 64 * 1024;

struct Ends {
  net::ConnPtr client, server;
};

Ends Pair() {
  auto ln = *net::ListenTcp("127.0.0.1:0");
  Ends e;
  std::thread t([&] { e.server = *ln->Accept(); });
  e.client = *net::DialTcp(ln->LocalAddr().String(), 5s);
  t.join();
  return e;
}

// MiB/s of moving kTotal bytes from one end to the other.
double Transfer(net::Conn& from, net::Conn& to) {
  std::thread reader([&] {
    std::vector<uint8_t> buf(kChunk);
    size_t got = 0;
    while (got < kTotal) {
      auto r = to.Read(buf);
      if (r.err) break;
      got += r.n;
    }
  });
  std::vector<uint8_t> block(kChunk, 'x');
  auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < kTotal; sent += kChunk) {
    if (net::WriteAll(from, block)) break;
  }
  reader.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(kTotal) / (1 << 20) / secs;
}

}  // namespace

int main() {
  auto plain = Pair();
  double straight = Transfer(*plain.client, *plain.server);

  const auto& ca = fixtures::SharedTestCa();
  auto tcp = Pair();
  auto server = *net::TlsConn::Server(tcp.server, ca.ServerContext({"bench.test"}));
  auto client = *net::TlsConn::Client(tcp.client, ca.ClientContext(), "bench.test");
  std::thread hs([&] { (void)server->Handshake(); });
  (void)client->Handshake();
  hs.join();
  double tls = Transfer(*client, *server);

  std::printf("bench: tls_loopback_throughput %.0f MiB/s baseline %.0f ratio %.2f\n", tls, straight, tls / straight);
  return 0;
}
