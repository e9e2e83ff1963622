#pragma once
// What a front end of `work` runs in, for its tests: XDG_DATA_HOME in a
// scratch directory, and usage events sent to a port where nothing listens,
// so that they stay queued in the usage file for the test to read. Header
// only, because only the test programs that link the operation table use it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "main/work.h"
#include "support/fixtures.h"
#include "support/nginx.h"
#include "support/publishing.h"
#include "usage/usage.h"

namespace talvenor::test {

class FrontEndTest : public ::testing::Test {
protected:
    TempDir root;
    Settings settings = quiet_settings();

    void SetUp() override { ::setenv("XDG_DATA_HOME", root.path().c_str(), 1); }
    void TearDown() override {
        usage::wait_idle();
        ::unsetenv("XDG_DATA_HOME");
    }

    // The build's addresses, with usage events going nowhere.
    static Settings quiet_settings() {
        Settings s = build_settings();
        s.usage.collector = "http://127.0.0.1:9/measure";
        return s;
    }
    // A host that opens nothing and shows nothing.
    static Host quiet_host() {
        return Host{[](std::string_view, std::string) {}, [](const std::string&) -> Result<void> { return {}; }};
    }
};

// The same with a release server: nginx serves `server`, and the settings
// point at it with the test key.
class ServedFrontEndTest : public FrontEndTest {
protected:
    std::filesystem::path server = root / "server";
    std::optional<Nginx> nginx;

    void SetUp() override {
        FrontEndTest::SetUp();
        std::filesystem::create_directories(server);
        nginx.emplace(server);
        settings.server_url = nginx->url();
        settings.server_key = test_key_hex();
    }
};

} // namespace talvenor::test
