// The Backend's connection state and the result words of proxy attempts.
#pragma once

#include <string>
#include <string_view>

namespace qv::state {

// Owned by the Backend under its lock and announced on every change. Any
// int is a State; only 0 to 6 are ever assigned.
enum State : int {
  StateStopped = 0,       // the initial value, and the end of a stop
  StateStarting = 1,      // a start is under way; the listeners are not open yet
  StateListenFailed = 2,  // a local listener could not be opened; stopped again
  StateConnecting = 3,    // both proxies listen; session and first tunnel under way
  StateTunnelFailed = 4,  // no tunnel could be had; the listeners were closed again
  StateConnected = 5,     // the first tunnel is up and connections are routed
  StateStopping = 6,      // a stop is under way
};

// The connection status the dashboard reports: -1 stopped or failed, 0
// connecting (and any value outside 0 to 6), 1 connected, 2 stopping.
int Convert(State s);

// The result word of one attempt to reach a proxy server.
using ProxyConnResult = std::string;
// The transport connection could not be made (latency 0).
inline constexpr std::string_view kConnFail = "connfail";
// The tunnel login was accepted (latency: ms from the dial to the login).
inline constexpr std::string_view kTunSucc = "tunsucc";
// The tunnel login was refused or failed (latency 0).
inline constexpr std::string_view kTunFail = "tunfail";
// One of the parallel attempts won and became the tunnel (latency 0).
inline constexpr std::string_view kTunEstd = "tunestd";

}  // namespace qv::state
