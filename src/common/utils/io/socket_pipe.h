// Pairs of real TCP connections over the loopback interface.
//
// All pairs share one listener on 127.0.0.1 at a port the system picks. It
// is opened by the call that finds no open end and closed by the Close that
// closes the last end of its pairs; the next pair then opens a new one. Pairs
// are made one at a time; an accepted connection becomes the dial's partner
// only when its peer address is the dialled connection's local address, so
// no other local program can take the place of an end: any other connection
// to the listener is closed.
#pragma once

#include <utility>

#include "base/net/conn.h"

namespace qv::io {

// Makes a pair (dialled end, accepted end), or two null pointers when it
// cannot (the cause is logged). The ends are ordinary TCP connections; the
// first Close of an end releases its share of the listener, later ones do
// nothing and return no error.
std::pair<net::ConnPtr, net::ConnPtr> SocketPipe();

}  // namespace qv::io
