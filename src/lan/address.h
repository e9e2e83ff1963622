#pragma once
// Which addresses belong to the local network: the only ones the block
// server answers and the only ones a peer may be reached at.

#include <sys/socket.h>

#include <string_view>

namespace talvenor::lan {

// Loopback, the private IPv4 ranges (10/8, 172.16/12, 192.168/16),
// link-local (169.254/16, fe80::/10) and unique-local (fc00::/7)
// addresses, IPv4 ones also when mapped into IPv6.
bool is_local_address(const sockaddr* address);
// The same for an address written as text (IPv4 dotted or IPv6).
bool is_local_address(std::string_view text);

} // namespace talvenor::lan
