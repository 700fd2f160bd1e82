// test-labels: unit tsan
#include "client/common/backevent/backevent.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fixtures/recorder.h"

namespace qv::backevent {
namespace {

using state::State;
using Pxy = std::shared_ptr<const path::ProxyInfo>;

// Checks that events posted on the backend loop reach listeners of their own type with their
// arguments intact. The tests post through the typed Event_ helpers, or through SendRaw where the
// argument should not fit the type. Listeners copy what they get into a recorder held by
// shared_ptr, because they may outlive the test that added them. Expectations on values are read
// after WaitFor has seen enough of them.
Pxy Proxy(std::string addr) {
  auto p = std::make_shared<path::ProxyInfo>();
  p->Addr = std::move(addr);
  return p;
}

// Goes round the typed helpers, so a type can be paired with a foreign argument or an empty one.
void SendRaw(event::EventType typ, std::any arg) {
  Loop().NewEvent(std::make_shared<event::Event>(event::Event{typ, std::move(arg)}));
}

TEST(BackendLoop, StateChangesReachTheirListeners) {
  auto rec = std::make_shared<fixtures::Recorder<std::pair<int, int>>>();
  ListenOn_STATE_CHANGE([rec](State o, State n) { rec->Add({o, n}); });
  Event_STATE_CHANGE(state::StateStopped, state::StateStarting);
  ASSERT_TRUE(rec->WaitFor(1));
  // The pair holds the enum values, so StateStopped must stay 0 and StateStarting 1.
  EXPECT_EQ(rec->Values()[0], std::make_pair(0, 1));
}

TEST(BackendLoop, ProxyChangesCarryTheProxyAndTheTime) {
  auto pxy = Proxy("127.0.0.1:28201");
  auto rec = std::make_shared<fixtures::Recorder<std::pair<Pxy, int64_t>>>();
  ListenOn_ROXY_CHANGED([rec](Pxy p, int64_t latency) { rec->Add({p, latency}); });
  // Connection results are a type of their own: the listener sees none.
  Event_PROXY_CONNRESULT(Proxy("127.0.0.1:28202"), std::string(state::kTunSucc), 7);
  Event_PROXY_CHANGED(pxy, 1234);
  ASSERT_TRUE(rec->WaitFor(1));
  // WaitFor returns at the first value; the pause gives a wrongly delivered connection result time
  // to appear before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(rec->Size(), 1u);
  // Compares pointers: the listener must get the same object, not an equal copy.
  EXPECT_EQ(rec->Values()[0].first, pxy);
  EXPECT_EQ(rec->Values()[0].second, 1234);
}

TEST(BackendLoop, AdaptersCallNothingForAnotherArg) {
  auto worker = std::make_shared<event::OrderedWorker>("backevent-test");
  using Seen = std::variant<std::pair<int, int>, int64_t>;
  // One recorder for both listeners, so the order between the two types is checked as well.
  auto rec = std::make_shared<fixtures::Recorder<Seen>>();
  ListenInOrder_STATE_CHANGE(worker, [rec](State o, State n) { rec->Add(std::make_pair<int, int>(o, n)); });
  ListenInOrder_PROXY_CHANGED(worker, [rec](Pxy, int64_t latency) { rec->Add(latency); });
  SendRaw(STATE_CHANGE, proxyConnResultEvent{nullptr, "", 1});
  SendRaw(STATE_CHANGE, 5);
  SendRaw(STATE_CHANGE, std::any());
  SendRaw(PROXY_CHANGED, stateChangeEvent{state::StateConnected, state::StateStopping});
  SendRaw(PROXY_CHANGED, std::any());
  // In order, so when these arrive, whatever the others did has been done.
  Event_STATE_CHANGE(state::StateConnected, state::StateStopping);
  Event_PROXY_CHANGED(nullptr, 99);
  ASSERT_TRUE(rec->WaitFor(2));
  EXPECT_EQ(rec->Values(), (std::vector<Seen>{std::make_pair(5, 6), int64_t{99}}));
}

TEST(BackendLoop, OrderedReactionsFollowTheEventsAcrossTypes) {
  auto worker = std::make_shared<event::OrderedWorker>("backevent-test");
  auto rec = std::make_shared<fixtures::Recorder<int64_t>>();
  ListenInOrder_STATE_CHANGE(worker, [rec](State o, State n) {
    // Slows the reaction when o is 0, 3 or 6. Without the shared worker, the proxy event posted
    // next could overtake it.
    if (o % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    rec->Add(o * 10 + n);
  });
  ListenInOrder_PROXY_CHANGED(worker, [rec](Pxy, int64_t latency) { rec->Add(latency); });
  std::vector<int64_t> want;
  for (int i = 0; i < 100; ++i) {
    State o = static_cast<State>(i % 7), n = static_cast<State>((i + 1) % 7);
    Event_STATE_CHANGE(o, n);
    // State values reach at most 60 (from 6 to 0) and latencies start at 1000, so a swapped pair
    // cannot go unnoticed.
    want.push_back(o * 10 + n);
    Event_PROXY_CHANGED(nullptr, 1000 + i);
    want.push_back(1000 + i);
  }
  ASSERT_TRUE(rec->WaitFor(want.size()));
  EXPECT_EQ(rec->Values(), want);
}

}  // namespace
}  // namespace qv::backevent
