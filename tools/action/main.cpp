// talvenor-action OP CHANNEL: runs one launcher operation without a window.
// The reply goes to standard output as compact JSON (status 0) or the error
// text (status 1); each "progress" event goes to standard error as one line.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "main/work.h"

namespace {

const char* USAGE =
    "usage: talvenor-action OP CHANNEL\n"
    "Runs one launcher operation (local, check, apply, play, verify, rollback, site, news,\n"
    "privacy, download, launcher_check, launcher_update, stats_on, stats_off, stats_status,\n"
    "stats_open, pause) on the channel \"stable\" or \"beta\", with the launcher's build settings\n"
    "and data directory.\n";

std::mutex ERR;

talvenor::Result<void> open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "cannot open " + url;
        g_clear_error(&error);
        return talvenor::Error(text);
    }
    return {};
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc != 3) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    talvenor::Host host{
        [](std::string_view event, std::string payload) {
            std::lock_guard guard(ERR);
            std::fprintf(stderr, "{\"event\":\"%.*s\",\"payload\":%s}\n", static_cast<int>(event.size()), event.data(),
                         payload.c_str());
        },
        open_url,
    };
    auto reply = talvenor::work(argv[1], argv[2], host);
    if (!reply) {
        std::printf("%s\n", reply.error().text().c_str());
        return 1;
    }
    std::printf("%s\n", reply->c_str());
    return 0;
}
