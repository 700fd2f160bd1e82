// The backend loop: connection-state changes of the Backend and the
// results of the tunnel connector, for the client object, the latency
// monitor and the dashboard. The loop exists from the first use to the
// end of the process; its listeners are ModeAsync (one task per event)
// unless registered through the InOrder functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "client/common/state/state.h"
#include "common/ctrl/path/proxy.h"
#include "common/event/event.h"

namespace qv::backevent {

inline constexpr event::EventType STATE_CHANGE = 0;
inline constexpr event::EventType PROXY_CONNRESULT = 1;
inline constexpr event::EventType PROXY_CHANGED = 2;

// Arg of STATE_CHANGE: the state before and after the change.
struct stateChangeEvent {
  state::State o;
  state::State n;
};

// Arg of PROXY_CONNRESULT (with a result word) and PROXY_CHANGED (empty
// word; latency = how long the whole acquisition took, in ms).
struct proxyConnResultEvent {
  std::shared_ptr<const path::ProxyInfo> pxy;
  state::ProxyConnResult res;
  int64_t latency = 0;
};

// The process-wide backend loop.
event::EventLoop& Loop();

// Senders: each returns once the loop has taken the event. Senders may hold
// their own locks: nothing on this loop takes them back.
void Event_STATE_CHANGE(state::State o, state::State n);
void Event_PROXY_CONNRESULT(std::shared_ptr<const path::ProxyInfo> pxy, state::ProxyConnResult res,
                            int64_t latency);
void Event_PROXY_CHANGED(std::shared_ptr<const path::ProxyInfo> pxy, int64_t latency);

using StateHandler = std::function<void(state::State o, state::State n)>;
using ProxyHandler = std::function<void(std::shared_ptr<const path::ProxyInfo> pxy, int64_t latency)>;

// ModeAsync listeners. An Arg of another kind calls nothing; the result word
// of PROXY_CHANGED is not passed on. PROXY_CONNRESULT has no listeners.
void ListenOn_STATE_CHANGE(StateHandler handler);
void ListenOn_ROXY_CHANGED(ProxyHandler handler);

// The same, but the handlers run on worker, one after the other in the
// order of the events (of both kinds, when both share one worker).
void ListenInOrder_STATE_CHANGE(std::shared_ptr<event::OrderedWorker> worker, StateHandler handler);
void ListenInOrder_PROXY_CHANGED(std::shared_ptr<event::OrderedWorker> worker, ProxyHandler handler);

}  // namespace qv::backevent
