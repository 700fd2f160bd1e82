// How the process's heap is laid out.
#pragma once

namespace qv::platform {

// Caps the C library's heap arenas at one per processor (its default is
// eight per processor). Each arena a new thread opens keeps pages of its
// own; with a thread per connection, a burst of connections would open
// arenas no processor can use at once. Called first thing in main.
void CapHeapArenas();

}  // namespace qv::platform
