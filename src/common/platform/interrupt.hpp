#pragma once

// Stop requests for long waits. After `catch_stop_requests`, an interrupt or
// termination request (SIGINT, SIGTERM; on Windows Ctrl-C, Ctrl-Break and
// closing the console) no longer ends the process at once: it sets a flag
// that waiting loops look at between short waits, so they can clean up and
// return. Writing to a closed pipe becomes an ordinary write error instead of
// a signal.

namespace lumo::platform {

void catch_stop_requests();

// True once a stop request has arrived.
bool stop_requested();

}  // namespace lumo::platform
