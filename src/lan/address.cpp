/*
 * Tells local addresses from others by comparing their leading bits with fixed ranges. A socket
 * address and an address in text end in the same IPv4 and IPv6 checks, and whatever is neither
 * kind counts as not local.
 */
#include "lan/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace talvenor::lan {

namespace {

bool is_local_v4(std::uint32_t host_order) {
    auto in = [&](std::uint32_t net, int bits) { return (host_order >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7f000000, 8) || in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0xa9fe0000, 16);
}

bool is_local_v6(const in6_addr& a) {
    const std::uint8_t* b = a.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        std::uint32_t v4 = 0;
        // A mapped address holds its IPv4 part in the last four bytes, in network order.
        std::memcpy(&v4, b + 12, 4);
        return is_local_v4(ntohl(v4));
    }
    return IN6_IS_ADDR_LOOPBACK(&a) || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] & 0xfe) == 0xfc;
}

} // namespace

bool is_local_address(const sockaddr* address) {
    if (!address) return false;
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return is_local_v4(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        return is_local_v6(v6.sin6_addr);
    }
    return false;
}

bool is_local_address(std::string_view text) {
    std::string zero(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, zero.c_str(), &v4) == 1) return is_local_v4(ntohl(v4.s_addr));
    in6_addr v6{};
    // inet_pton looks up no names, so a host name fails both attempts and is not local.
    if (::inet_pton(AF_INET6, zero.c_str(), &v6) == 1) return is_local_v6(v6);
    return false;
}

} // namespace talvenor::lan
