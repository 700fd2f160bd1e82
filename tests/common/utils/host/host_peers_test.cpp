// test-labels: peers slow
// The public-IP look-up against socat answering the probe datagram, and with
// its built-in deadlines against a socket that never answers.
#include <gtest/gtest.h>

#include <thread>

#include "base/net/udp.h"
#include "common/utils/host/host.h"
#include "fixtures/process.h"
#include "fixtures/udp_responder.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until the service has bound its port. A probe datagram is
// no way to wait: a forked socat child could take the next datagram and drop
// it, and without fork socat answers one datagram only.
bool WaitBound(const std::string& addr) {
  auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    if (!net::ListenUdp(addr)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ClientIPPeers, SocatAnswersTheProbe) {
  std::string addr = "127.0.0.1:" + std::to_string(fixtures::FreeUdpPort());
  auto socat = fixtures::ChildProcess::Start(
      {"socat", "UDP4-RECVFROM:" + addr.substr(addr.find(':') + 1) + ",bind=127.0.0.1",
       "SYSTEM:echo 198.51.100.23"});
  ASSERT_TRUE(socat) << socat.error().Text();
  ASSERT_TRUE(WaitBound(addr)) << (*socat)->Stderr();

  ClientIPLookup lookup;
  lookup.SetServer(addr);
  EXPECT_EQ(lookup.ClientIP(), "198.51.100.23\n");
  (*socat)->Kill();
  EXPECT_EQ(lookup.ClientIP(), "198.51.100.23\n");
}

// The process-wide look-up with its built-in 5-second deadline and 10-second
// interval.
TEST(ClientIPPeers, SilentServiceTakesFiveSecondsThenTheNextCallIsRefusedAtOnce) {
  auto silent = net::ListenUdp("127.0.0.1:0");
  ASSERT_TRUE(silent) << silent.error().Text();
  SetClientIPServer((*silent)->LocalAddr().String());
  auto start = Clock::now();
  EXPECT_EQ(ClientIP(), "");
  auto took = Clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
  start = Clock::now();
  EXPECT_EQ(ClientIP(), "");
  EXPECT_LT(Clock::now() - start, 500ms);
}

}  // namespace
}  // namespace qv::host
