#pragma once

// The server behind `lumo web`: HTTP on 127.0.0.1 and ::1 in this process,
// for the person whose perch it holds. Each connection is served on a thread
// of its own, read and written within deadlines, so a slow or silent client
// holds only its own thread, and at most kMaxConnections are served at once.
// A connection from another user's process is reset before it is read,
// where the system can tell whose process it is.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/lumery.hpp"
#include "common/perch.hpp"

namespace lumo::web {

inline constexpr std::size_t kMaxConnections = 32;
// The time a client has to send its whole request, and to take each write.
inline constexpr std::chrono::seconds kRequestTime{10};
inline constexpr std::chrono::seconds kWriteTime{5};

struct ServeOptions {
  std::uint16_t port = 0;  // 0: one the system picks
  bool open = false;       // show the page in the user's browser
};

struct Served {
  std::string address;  // http://127.0.0.1:PORT/?token=...
  std::string also;     // the same at [::1], or empty when ::1 is not served
};

// Serves until a stop request (an interrupt, a termination request).
// `ready` hears the addresses once the server listens; `notice` hears
// sentences for the person (a browser that could not be opened).
// Error: no loopback address could be listened on.
Result<void> serve(const Home& home, const Perch& me, const ServeOptions& options,
                   const std::function<void(const Served&)>& ready,
                   const std::function<void(const std::string&)>& notice);

}  // namespace lumo::web
