/*
 * Runs itch() against a local HTTP server and compares the version it returns, or the text of its
 * error, with what each test expects. The fixture's one handler serves whatever reply and status
 * answer() last stored and keeps the raw request target for the query test. Handler and test share
 * that state across threads, so a test sets its answer before it calls itch().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "lib/catalogue/itch.h"
#include "support/http_server.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;

// A success gives a fixed text instead of calling error() on a result that holds a value, so an
// unexpected success shows up as a plain mismatch.
std::string error_of(const auto& result) { return result ? std::string("(no error)") : result.error().text(); }

class ItchTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.get("/wharf/latest", [this](const httplib::Request& request, httplib::Response& response) {
            // Comes before the lock, so a stalled request does not hold the mutex; the flag is
            // atomic because it is read outside it.
            if (stalled) server.stall(10s);
            std::lock_guard lock(mutex);
            target = request.target;
            response.status = status;
            response.set_content(reply, "application/json");
        });
        server.start();
        options.base = server.url();
        options.target = "talvenor/talvenor";
    }

    void answer(std::string body, int code = 200) {
        std::lock_guard lock(mutex);
        reply = std::move(body);
        status = code;
    }

    std::mutex mutex;
    std::string reply, target;
    int status = 200;
    std::atomic<bool> stalled = false;
    ItchOptions options;
    // Last, so it stops (and its handlers end) before the members they use go.
    test::HttpServer server;
};

TEST_F(ItchTest, ReadsTheLatestVersion) {
    // The 18 bytes of JSON come first, so cutting the reply at the cap loses only spaces and it
    // still parses.
    const std::string padded = R"({"latest":"1.4.2"})" + std::string(5000, ' ');
    const std::string long_value = R"({"latest":"1.4.2","notes":")" + std::string(5000, 'x') + "\"}";
    struct Case {
        const char* name;
        std::string reply;
        int status;
        std::string result; // the version, or the error
    };
    const Case cases[] = {
        {"three groups", R"({"latest":"1.4.2"})", 200, "1.4.2"},
        {"four groups", R"({"latest":"1.4.2.7","channel":"linux"})", 200, "1.4.2.7"},
        {"not normalised", R"({"latest":"01.2.3"})", 200, "01.2.3"},
        {"redirect answer is the reply", R"({"latest":"2.0.0"})", 302, "2.0.0"},
        {"whitespace past the cap", padded, 200, "1.4.2"},
        {"null", R"({"latest":null})", 200, "Нет версии"},
        {"number", R"({"latest":142})", 200, "Нет версии"},
        {"missing", R"({"version":"1.4.2"})", 200, "Нет версии"},
        {"array", R"(["1.4.2"])", 200, "Нет версии"},
        {"bare string", R"("1.4.2")", 200, "Нет версии"},
        {"letter in version", R"({"latest":"1.4.2a"})", 200, "Некорректная версия"},
        {"two groups", R"({"latest":"1.4"})", 200, "Неизвестный формат версии"},
        {"not UTF-8", "{\"latest\":\"1.4.2\xff\"}", 200, "stream did not contain valid UTF-8"},
        {"overlong UTF-8", "{\"latest\":\"\xc0\xaf\"}", 200, "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.reply, c.status);
        auto version = itch("linux", options);
        // One column holds both outcomes: {"latest":142} must give the error text, "01.2.3" must
        // come back with its leading zero.
        EXPECT_EQ(version ? *version : version.error().text(), c.result);
    }
}

TEST_F(ItchTest, JsonErrorsAreTheReadersOwn) {
    // One reply per way to fail: a string cut off by the cap before its closing quote, an x after
    // a complete object, and an empty body.
    for (std::string reply : {R"({"latest":"1.4.2","notes":")" + std::string(5000, 'x') + "\"}",
                              std::string(R"({"latest":"1.4.2"} x)"), std::string("")}) {
        answer(reply);
        auto version = itch("linux", options);
        EXPECT_TRUE(error_of(version).starts_with("[json.exception.parse_error.101] parse error")) << error_of(version);
    }
}

TEST_F(ItchTest, SendsTheQueryFormEncodedInOrder) {
    answer(R"({"latest":"1.0.0"})");
    // Form encoding turns the space into +, / into %2F and ~ into %7E, while * - . _ stay as they
    // are.
    options.target = "some owner/game*name-1.0_x~";
    ASSERT_TRUE(itch("linux beta", options));
    EXPECT_EQ(target, "/wharf/latest?target=some+owner%2Fgame*name-1.0_x%7E&channel_name=linux+beta");
}

TEST_F(ItchTest, StatusAndTransportErrors) {
    answer("not found", 404);
    EXPECT_EQ(error_of(itch("linux", options)),
              "HTTP status 404 for " + server.url() + "/wharf/latest?target=talvenor%2Ftalvenor&channel_name=linux");

    // The handler stalls for 10 s against a timeout of 300 ms. Just the start of the message is
    // compared, since curl goes on with the measured time.
    stalled = true;
    options.timeout = 300ms;
    auto version = itch("linux", options);
    EXPECT_TRUE(error_of(version).starts_with("Operation timed out after ")) << error_of(version);
}

TEST_F(ItchTest, PlainHttpOnlyToThisMachine) {
    options.base = "http://itch.io";
    EXPECT_EQ(error_of(itch("linux", options)), "Требуется HTTPS");
    // The name localhost is refused as well. Nothing has to listen on port 1, as the expected
    // error is about the scheme and not the connection.
    options.base = "http://localhost:1";
    EXPECT_EQ(error_of(itch("linux", options)), "Требуется HTTPS");
}

} // namespace
} // namespace talvenor
