// The launcher's entry: configuration, hand-off to a staged launcher, window.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "build_config.h"
#include "lib/channel/paths.h"
#include "main/config.h"
#include "main/handoff.h"
#include "main/shell.h"
#include "main/work_lan.h"
#include "play/play.h"

#ifdef TALVENOR_SHELL_TEST
#include <cstdlib>
#include <fstream>
#include <sstream>
#endif

namespace {

using namespace talvenor;

// Names the build inside the executable; nothing reads it, so start-up
// refers to it in a way the optimiser has to keep.
constexpr char BUILD_ID[] = "talvenor-launcher-v1/0.1.2/end";
static_assert(std::string_view(BUILD_ID).substr(21, std::string_view(BUILD_ID).size() - 25) ==
              std::string_view(build::LAUNCHER_VERSION));

constexpr int FATAL = 101;

int fatal(const std::string& reason) {
    std::fprintf(stderr, "Не удалось открыть лаунчер: %s\n", reason.c_str());
    return FATAL;
}

struct ConfigJob {
    std::optional<Result<AppConfig>> result;
};

void* build_config_thread(void* data) {
    auto* job = static_cast<ConfigJob*>(data);
    try {
        job->result = build_app_config();
    } catch (const std::exception& error) {
        job->result = Result<AppConfig>(Error(error.what()));
    }
    return nullptr;
}

// The configuration is built on a thread of its own with a large stack, and
// the main thread waits for it: the main thread's stack is whatever the
// desktop's limit gave it, a thread's stack is the size asked for.
Result<AppConfig> build_config_with_large_stack() {
    ConfigJob job;
    pthread_attr_t attributes;
    if (int code = pthread_attr_init(&attributes)) return Error::from_errno("не удалось создать поток настройки", code);
    pthread_attr_setstacksize(&attributes, 8u << 20);
    pthread_t thread;
    int code = pthread_create(&thread, &attributes, build_config_thread, &job);
    pthread_attr_destroy(&attributes);
    if (code) return Error::from_errno("не удалось создать поток настройки", code);
    pthread_join(thread, nullptr);
    if (!job.result) return Error("не удалось построить настройку");
    return std::move(*job.result);
}

ShellOptions shell_options() {
    ShellOptions options;
#ifdef TALVENOR_SHELL_DEVTOOLS
    options.developer_tools = true;
#endif
#ifdef TALVENOR_AUTOMATION
    // The page's console errors end up in the end-to-end test's log.
    options.console_to_stdout = true;
#endif
#ifdef TALVENOR_SHELL_TEST
    // Only the test build reads this: it loads a probe into the page.
    if (const char* path = std::getenv("TALVENOR_TEST_SCRIPT")) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        options.extra_script = text.str();
    }
    options.console_to_stdout = true;
#endif
    return options;
}

} // namespace

int main() {
    asm volatile("" : : "r"(BUILD_ID) : "memory");
    // Before the configuration's thread and every later one.
    http_init();

    auto config = build_config_with_large_stack();
    if (!config) return fatal(config.error().text());

    if (!is_child() && try_handoff()) return 0;

    auto status = run_shell(*config, shell_options());
    if (!status) return fatal(status.error().text());
    // Blocks are shared only while the window is open.
    stop_sharing();
    // A game started from the window outlives it: the process stays, with no
    // window, and keeps the channel lock until the game has ended and its
    // run has been judged.
    play::wait_for_runs();
    // Workers may still be inside other operations; ending here without
    // running static destructors keeps them from seeing a half torn-down
    // process.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(*status);
}
