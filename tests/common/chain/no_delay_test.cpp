// test-labels: unit
// A small write the destination makes after another reaches the client
// through both local proxies without waiting for a delayed ACK.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/proxy_stack.h"
#include "fixtures/two_writes.h"

namespace qv::fixtures {
namespace {

using namespace std::chrono_literals;

TEST(NoDelay, SecondSmallWriteIsNotHeldBack) {
  TwoWriteOrigin origin(5ms);
  ChainProxy proxy;
  struct Case {
    const char* path;
    TwoWritePath kind;
    std::string proxy;
  } cases[] = {
      {"SOCKS5 server", TwoWritePath::kSocks, proxy.socks_address()},
      {"HTTP proxy", TwoWritePath::kHttpProxy, proxy.http_address()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = TwoWriteClient::Open(c.kind, origin.address(), c.proxy);
    ASSERT_TRUE(client) << client.error().Text();
    // The median of several rounds: a busy machine may slow one, a held
    // write slows every one after the first by about 40 ms. Only the time
    // from the first part of the answer to the last counts, as the costs of
    // the proxies before the answer (a new relay per proxied request, slower
    // still in a sanitizer build) are no held write.
    std::vector<Duration> took;
    for (int i = 0; i < 9; ++i) {
      auto d = client->Exchange();
      ASSERT_TRUE(d) << d.error().Text();
      took.push_back(d->tail);
    }
    std::nth_element(took.begin(), took.begin() + 4, took.end());
    EXPECT_LT(took[4], 15ms);
    client->Close();
  }
}

}  // namespace
}  // namespace qv::fixtures
