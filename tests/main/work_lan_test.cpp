// The setting "Локальная сеть" through the operation table: one launcher
// shares what it installed, another installs from it, and a third with the
// setting off asks no one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "main/work.h"
#include "main/work_lan.h"
#include "support/front_end.h"
#include "support/http_server.h"
#include "usage/usage.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

// All hosts live in this one process: a host is just the directory that XDG_DATA_HOME names during
// a call. Sharing belongs to the process, so what "first" shares is still served while "second"
// installs.
class WorkLanTest : public test::ServedFrontEndTest {
protected:
    Host host = quiet_host();

    void SetUp() override {
        ServedFrontEndTest::SetUp();
        fs::path game = root / "game";
        test::write_file(game / "talvenor.x86_64", "#!/bin/sh\nexit 0\n");
        test::write_file(game / "data/world.pak", test::seeded_text(3 << 20, 31));
        test::make_release(game, server, {"1.0.0", "stable", "linux", "Выпуск", "Заметки"}, test::test_key());
    }
    // Sharing outlives the call that started it. It is stopped here too, because a test that ends
    // early at an `ASSERT` would leave a port open for the next one, which expects
    // `sharing_port()` to be 0.
    void TearDown() override {
        stop_sharing();
        ServedFrontEndTest::TearDown();
    }

    // Each host is a data directory of its own.
    nlohmann::json on_host(const std::string& name, std::string_view op, std::optional<lan::Mode> mode) {
        ::setenv("XDG_DATA_HOME", (root / name).c_str(), 1);
        auto reply = work(Arguments{op, "stable", std::nullopt, mode}, host, settings);
        if (!reply) {
            ADD_FAILURE() << name << " " << op << ": " << reply.error().text();
            return nullptr;
        }
        return nlohmann::json::parse(*reply);
    }
    // Needs "stats_on" on that host before the install; without a usage record the list is empty
    // and the helper reports a failure.
    std::uint64_t install_amount(const std::string& name) {
        usage::wait_idle();
        auto record = usage::load(root / name / "org.talvenor.Launcher/usage.json");
        for (const auto& m : record ? record->pending : std::vector<usage::Message>{})
            if (m.kind == "install") return m.amount;
        ADD_FAILURE() << "no install event on " << name;
        return 0;
    }
};

TEST_F(WorkLanTest, AHostInstallsFromASharingOneAndCountsOnlyTheServersBytes) {
    auto first = on_host("first", "apply", lan::Mode::share);
    // The pak alone is 3 << 20 = 3145728 bytes and the first host has no peer, so the server's
    // count must exceed that.
    EXPECT_GT(first["downloaded"].get<std::uint64_t>(), 3u << 20);
    EXPECT_FALSE(first.contains("network"));
    on_host("first", "lan", lan::Mode::share);
    // The port is known only once "lan" has started sharing, and it has to be in `settings.peers`
    // before the other hosts apply.
    std::uint16_t port = sharing_port();
    ASSERT_NE(port, 0);
    settings.peers = {"127.0.0.1:" + std::to_string(port)};

    for (const char* name : {"second", "third"}) {
        on_host(name, "stats_on", std::nullopt);
        auto installed = on_host(name, "apply", lan::Mode::receive);
        EXPECT_EQ(installed["installed"], true) << name;
        // The two counters split the sources: `downloaded` is the release server's part, `network`
        // the peer's.
        EXPECT_EQ(installed["downloaded"], 0) << name;
        EXPECT_GT(installed["network"].get<std::uint64_t>(), 3u << 20) << name;
        EXPECT_EQ(install_amount(name), 0u) << name << ": the usage event counts the release server's bytes";
    }

    on_host("first", "lan", lan::Mode::off);
    EXPECT_EQ(sharing_port(), 0) << "the setting off stops serving";
}

TEST_F(WorkLanTest, TheSettingOffAsksNoPeer) {
    test::HttpServer peer;
    std::atomic<int> asked{0};
    // The handler runs on the server's thread, hence the atomic counter. As it has no block to
    // give, a finished install proves that the bytes came from the release server.
    peer.get("/blocks/(.*)", [&](const httplib::Request&, httplib::Response& r) {
        ++asked;
        r.status = 404;
    });
    peer.start();
    // The peer is listed on purpose: the setting alone must keep it from being asked.
    settings.peers = {"127.0.0.1:" + std::to_string(peer.port())};
    auto installed = on_host("off", "apply", lan::Mode::off);
    EXPECT_EQ(installed["installed"], true);
    EXPECT_FALSE(installed.contains("network"));
    EXPECT_EQ(asked.load(), 0);
    EXPECT_EQ(sharing_port(), 0);
}

} // namespace
} // namespace talvenor
