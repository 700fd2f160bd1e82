/*
 * Publishes state and proxy events on one process-wide event loop and subscribes typed handlers to
 * them. The Event functions pack their arguments into a payload struct inside a std::any, and
 * adapters unpack it before calling the handler. Event type and payload struct must therefore stay
 * paired on both sides.
 */
#include "client/common/backevent/backevent.h"

#include <utility>

namespace qv::backevent {

namespace {

void Send(event::EventType typ, std::any arg) {
  Loop().NewEvent(std::make_shared<event::Event>(event::Event{typ, std::move(arg)}));
}

// The pointer form of any_cast yields null for another payload type, so a mismatched event is
// skipped without a throw.
std::function<void(const std::any&)> StateAdapter(StateHandler handler) {
  return [handler = std::move(handler)](const std::any& arg) {
    if (auto* e = std::any_cast<stateChangeEvent>(&arg)) handler(e->o, e->n);
  };
}

// Passes on only the proxy and the latency; the connection result in the payload does not reach
// the handler.
std::function<void(const std::any&)> ProxyAdapter(ProxyHandler handler) {
  return [handler = std::move(handler)](const std::any& arg) {
    if (auto* e = std::any_cast<proxyConnResultEvent>(&arg)) handler(e->pxy, e->latency);
  };
}

}  // namespace

// Created on the first call; the language makes that initialisation run once even when threads
// race, so senders and listeners share one loop.
event::EventLoop& Loop() {
  // Never destroyed: tasks may still send while the process ends.
  static event::EventLoop* loop = event::NewEventLoop().release();
  return *loop;
}

void Event_STATE_CHANGE(state::State o, state::State n) { Send(STATE_CHANGE, stateChangeEvent{o, n}); }

void Event_PROXY_CONNRESULT(std::shared_ptr<const path::ProxyInfo> pxy, state::ProxyConnResult res,
                            int64_t latency) {
  Send(PROXY_CONNRESULT, proxyConnResultEvent{std::move(pxy), std::move(res), latency});
}

void Event_PROXY_CHANGED(std::shared_ptr<const path::ProxyInfo> pxy, int64_t latency) {
  // Reuses the connection-result payload, which ProxyAdapter expects, and leaves its result text
  // empty.
  Send(PROXY_CHANGED, proxyConnResultEvent{std::move(pxy), "", latency});
}

void ListenOn_STATE_CHANGE(StateHandler handler) {
  Loop().Listen(std::make_shared<event::EventListener>(
      event::EventListener{STATE_CHANGE, StateAdapter(std::move(handler)), event::ModeAsync}));
}

void ListenOn_ROXY_CHANGED(ProxyHandler handler) {
  Loop().Listen(std::make_shared<event::EventListener>(
      event::EventListener{PROXY_CHANGED, ProxyAdapter(std::move(handler)), event::ModeAsync}));
}

// Differs from ListenOn_STATE_CHANGE in handing delivery to the caller's worker instead of
// registering with ModeAsync.
void ListenInOrder_STATE_CHANGE(std::shared_ptr<event::OrderedWorker> worker, StateHandler handler) {
  Loop().Listen(event::NewOrderedListener(STATE_CHANGE, std::move(worker), StateAdapter(std::move(handler))));
}

void ListenInOrder_PROXY_CHANGED(std::shared_ptr<event::OrderedWorker> worker, ProxyHandler handler) {
  Loop().Listen(event::NewOrderedListener(PROXY_CHANGED, std::move(worker), ProxyAdapter(std::move(handler))));
}

}  // namespace qv::backevent
