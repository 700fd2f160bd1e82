/*
 * Maps a connection state to the dashboard's number; the switch has no default, so unlisted values
 * reach the final 0.
 */
#include "client/common/state/state.h"

namespace qv::state {

int Convert(State s) {
  switch (s) {
    case StateStopped:
    case StateStarting:
    case StateListenFailed:
    case StateTunnelFailed:
      return -1;
    case StateConnected:
      return 1;
    case StateStopping:
      return 2;
    case StateConnecting:
      return 0;
  }
  return 0;
}

}  // namespace qv::state
