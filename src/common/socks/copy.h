// CopyLoopTimeout: the two-way relay between two connections.
#pragma once

#include "base/net/conn.h"
#include "base/sync.h"

namespace qv::socks {

// Relays a <-> b and returns when both directions have ended.
//
// One idle clock serves the whole relay: it ends when no byte has moved in
// either direction for t, so a download stays open while its upload side is
// silent. A direction whose source ends normally closes its destination; a
// direction that fails (an error, or the idle limit) closes its destination,
// logs "copy loop error" with the error, and closes its source. Connections
// are closed whole, never half. Up to 64 KiB move per read; an idle relay
// holds only a small buffer per direction.
void CopyLoopTimeout(net::ConnPtr a, net::ConnPtr b, Duration t);

}  // namespace qv::socks
