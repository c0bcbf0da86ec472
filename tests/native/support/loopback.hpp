#pragma once

// Plain TCP sockets on 127.0.0.1 for tests that speak HTTP by hand.

#include <cstdint>

namespace qv::test {

// A port that was free a moment ago (another process may take it before the caller).
std::uint16_t free_port();
// A connected socket (close-on-exec), or -1 when the connection is refused.
int connect_to(std::uint16_t port);

}  // namespace qv::test
