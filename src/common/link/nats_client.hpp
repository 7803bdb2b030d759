#pragma once

// The link's client on a NATS JetStream server: the one place that speaks to
// the client library. A server that still holds the one stream "LUMO" of
// every home's mail (subjects lumo.>) is used that way.

#include <chrono>
#include <expected>
#include <memory>

#include "common/link/link_client.hpp"
#include "common/link/link_settings.hpp"

namespace lumo {

// Connects as the settings' home, with their address, credentials and TLS.
std::expected<std::unique_ptr<LinkClient>, LinkProblem> connect_nats(const LinkSettings& settings,
                                                                      std::chrono::milliseconds timeout);

}  // namespace lumo
