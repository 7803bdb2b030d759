#pragma once

// What a running link tells the doctor and `link status` about itself: the
// file link/running.json in the home, rewritten every few seconds while the
// link runs and removed when it stops in order. A file that is old, or whose
// process is gone, is a link that stopped without saying so.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/lumery.hpp"

namespace lumo {

struct LinkState {
  std::uint32_t pid = 0;
  std::int64_t updated_ms = 0;   // when the link last wrote the file
  std::int64_t progress_ms = 0;  // when it last moved mail, or found none to move
  std::string server = {};       // the server it is connected to; empty: none
  std::string problem = {};      // what keeps it from moving mail; empty: nothing
};
// How often a running link rewrites its state; a state older than
// kLinkStateStale is a link that stopped.
inline constexpr std::chrono::seconds kLinkStateInterval{5};
inline constexpr std::chrono::seconds kLinkStateStale{30};

fs::Path link_state_path(const Home& home);
Result<void> write_link_state(const Home& home, const LinkState& state);
void remove_link_state(const Home& home);
// The state the home's link last wrote; none when there is no such file or
// it cannot be read.
std::optional<LinkState> read_link_state(const Home& home);

// How the link stands by its state file, at `now_ms`.
enum class LinkRunning { Stopped, Running, Stalled };
LinkRunning link_running(const std::optional<LinkState>& state, std::int64_t now_ms);

}  // namespace lumo
