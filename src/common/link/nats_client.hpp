#pragma once

// The link's client on a NATS JetStream server: the one place that speaks to
// the client library. A server that still holds the one stream "LUMO" of
// every home's mail (subjects lumo.>) is used that way.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/link/link_client.hpp"
#include "common/link/link_settings.hpp"

namespace lumo {

// Connects as the settings' home, with their address, credentials and TLS.
std::expected<std::unique_ptr<LinkClient>, LinkProblem> connect_nats(const LinkSettings& settings,
                                                                      std::chrono::milliseconds timeout);

// What an administrator makes beforehand where homes may not make streams
// or consumers: each home's stream and consumer as its link reads them, and
// the presence bucket, with the settings' credentials and copies. A line
// for each, saying whether it was made or found.
std::expected<std::vector<std::string>, LinkProblem> prepare_homes(const LinkSettings& settings,
                                                                   const std::vector<std::string>& homes,
                                                                   std::chrono::milliseconds timeout);

}  // namespace lumo
