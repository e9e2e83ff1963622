// The small texts the local network runs on: which addresses count as
// local, what an announcement says and what is read from another's.
#include <gtest/gtest.h>

#include "lan/address.h"
#include "lan/peer.h"

namespace talvenor::lan {
namespace {

TEST(Address, OnlyTheLocalNetworkCounts) {
    struct Case {
        const char* name;
        const char* address;
        bool local;
    };
    const Case cases[] = {
        {"loopback", "127.0.0.1", true},
        {"10/8", "10.200.3.4", true},
        {"172.16/12 low", "172.16.0.1", true},
        {"172.16/12 high", "172.31.255.254", true},
        {"just past 172.16/12", "172.32.0.1", false},
        {"192.168/16", "192.168.1.20", true},
        {"IPv4 link-local", "169.254.7.7", true},
        {"public IPv4", "8.8.8.8", false},
        {"just before 10/8", "9.255.255.255", false},
        {"IPv6 loopback", "::1", true},
        {"IPv6 link-local", "fe80::1", true},
        {"unique-local fd", "fd12:3456::1", true},
        {"unique-local fc", "fc00::1", true},
        {"global IPv6", "2001:db8::1", false},
        {"mapped private", "::ffff:192.168.0.3", true},
        {"mapped public", "::ffff:1.1.1.1", false},
        {"a name", "printer.local", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_local_address(c.address), c.local) << c.name;
}

TEST(Announcement, TellsVersionsAndReadsOnlyValidOnes) {
    Holdings held{{"beta", {"1.3.0"}}, {"stable", {"1.2.0", "1.1.0"}}};
    std::vector<std::string> record = txt_record(held);
    EXPECT_EQ(record, (std::vector<std::string>{"txtvers=1", "beta=1.3.0", "stable=1.2.0,1.1.0"}));
    // The reader must pass over "txtvers=1" without making a channel of it, or the result would
    // differ from what was announced.
    EXPECT_EQ(read_txt_record(record), held) << "what one launcher says, another reads";

    struct Case {
        const char* name;
        std::vector<std::string> entries;
        Holdings read;
    };
    // Bad versions are dropped one by one, so "../../etc,1.0.0" still yields 1.0.0. A channel left
    // with no version is absent from the result, not present with an empty list.
    const Case cases[] = {
        {"unknown channel", {"nightly=1.0.0"}, {}},
        {"not a version", {"stable=../../etc,1.0.0"}, {{"stable", {"1.0.0"}}}},
        {"empty value", {"stable="}, {}},
        {"no value", {"stable"}, {}},
        {"no more than four",
         {"stable=1.0.1,1.0.2,1.0.3,1.0.4,1.0.5"},
         {{"stable", {"1.0.1", "1.0.2", "1.0.3", "1.0.4"}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(read_txt_record(c.entries), c.read) << c.name;
}

TEST(Announcement, APeerGivenDirectlyMustBeLocal) {
    auto peer = peer_from_text("127.0.0.1:8123");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->url(), "http://127.0.0.1:8123");
    // The text names no channel or version, yet the peer must claim to hold one.
    EXPECT_TRUE(peer->holds("beta", "2.0.0"));
    EXPECT_EQ(peer_from_text("[fd00::5]:80")->url(), "http://[fd00::5]:80");
    // In turn: a public address, no port, port zero, a port above 65535, and digits followed by a
    // letter.
    for (const char* bad : {"8.8.8.8:80", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:8x"})
        EXPECT_FALSE(peer_from_text(bad)) << bad;
}

} // namespace
} // namespace talvenor::lan
