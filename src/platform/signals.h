// Signals as events: a handler writes the signal's number into a pipe that
// a task reads, so nothing but that one write runs in signal context.
#pragma once

#include <initializer_list>

namespace qv::platform {

// Catches the given signals from now on, for the whole process. Once.
void CatchSignals(std::initializer_list<int> signals);
// The next caught signal; blocks until one arrives. Signals arriving faster
// than they are taken beyond the pipe's room are dropped.
int NextSignal();

}  // namespace qv::platform
