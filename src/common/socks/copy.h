// CopyLoopTimeout: the two-way relay between two connections.
#pragma once

#include "base/net/conn.h"
#include "base/sync.h"

namespace qv::socks {

// Relays a <-> b and returns when both directions have ended.
//
// One idle clock serves the whole relay: it ends when no byte has moved in
// either direction for t, so a download stays open while its upload side is
// silent. A direction whose source ends normally closes its destination. A
// direction that fails logs "copy loop error" with the error and closes both
// connections; when the failure is one side's own (a reset, a read or write
// error, not the idle limit nor the relay's own closing), the other side is
// closed with a reset (Conn::Abort), so a cut transfer never looks complete
// there. Connections are closed whole, never half. Bytes move with one bulk
// copy per direction (io::Copy: spliced between two TCP sockets, else up to
// 64 KiB per read); an idle relay holds only a small buffer per direction.
//
// Between two TCP connections (beneath plain layers only) both directions
// run in the calling task: one wait over both sockets, a pipe per direction
// once it carries bulk, a slow destination holding back only what one read
// brought. Other connections take a task per direction.
void CopyLoopTimeout(net::ConnPtr a, net::ConnPtr b, Duration t);

}  // namespace qv::socks
