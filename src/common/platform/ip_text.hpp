#pragma once

// The one step of address parsing that needs the system: numeric IP text.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/platform/net.hpp"

namespace lumo::platform {

// `host` (no brackets, no port) as an address of `family`, written into `ip`.
bool parse_ip_text(std::string_view host, SocketAddress::Family family, std::array<std::uint8_t, 16>& ip);

}  // namespace lumo::platform
