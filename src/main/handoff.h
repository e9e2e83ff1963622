#pragma once
// The start-up step that lets a launcher staged by an earlier run take over.

namespace talvenor {

// True when a staged newer launcher has run in this process's place, so
// this one ends at once without a window. Every failure means false: the
// launcher then starts as usual, without a message. Not called in a
// handed-off child.
bool try_handoff();

} // namespace talvenor
