// A stand-in for the operation table, so the shell is tested without the
// back end. Every call is logged on standard output as "work OP CHANNEL".
// A few operations exist only here to exercise the shell's paths.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/channel/paths.h"
#include "main/border.h"
#include "main/work.h"
#include "main/work_folder.h"
#include "main/work_lan.h"
#include "main/work_play.h"

namespace talvenor {

std::atomic<bool> PAUSED{false};

namespace {

std::mutex hold_mutex;
std::condition_variable hold_released;
bool released = false;

void log_line(const std::string& line) {
    static std::mutex out;
    std::lock_guard guard(out);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

constexpr const char* LOCAL = R"({"installed":false,"launcher":"0.1.2","managed":false,"platform":"linux",)"
                              R"("previous":false,"server":true,"version":null})";

} // namespace

Settings build_settings() { return {}; }

// The double shares nothing.
void stop_sharing() {}

Result<std::string> work(const Arguments& call, const Host& host, const Settings& settings) {
    if (call.limit) log_line("limit " + std::to_string(*call.limit));
    if (call.source) log_line("work with-source " + call.source->string());
    return work(call.op, call.channel, host, settings);
}

namespace {

Result<std::string> serve(std::string_view op, std::string_view channel, const Host& host) {
    log_line("work " + std::string(op) + " " + std::string(channel));
    if (op == "pause") {
        PAUSED = true;
        return std::string("null");
    }
    if (op == "local") return std::string(LOCAL);
    if (op == "check") {
        return std::string(R"({"installed":false,"latest":"1.4.0","launcher":"0.1.2","managed":false,)"
                           R"("notes":"Первый выпуск","platform":"linux","previous":false,"server":true,)"
                           R"("title":"Талвенор 1.4","update":true,"version":null})");
    }
    if (op == "stats_status") return std::string("false");
    if (op == "folder") return std::string(R"({"available":true,"free":"Свободно 120.5 ГиБ","path":"/games"})");
    if (op == "launcher_check") return std::string(R"({"current":"0.1.2","ready":false,"version":"0.1.2"})");
    if (op == "report") {
        log_line("REPORT " + std::string(channel));
        return std::string("null");
    }
    if (op == "hold") {
        // Keeps its worker busy, like an installation, until "release".
        std::unique_lock lock(hold_mutex);
        if (!hold_released.wait_for(lock, std::chrono::seconds(30), [] { return released; }))
            return Error("hold was never released");
        return std::string("\"held\"");
    }
    if (op == "release") {
        {
            std::lock_guard guard(hold_mutex);
            released = true;
        }
        hold_released.notify_all();
        return std::string("null");
    }
    if (op == "apply") {
        // Ends once the file that the channel names exists, answering with
        // the file's name as the version.
        std::filesystem::path go(channel);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(go)) {
            if (std::chrono::steady_clock::now() > until) return Error("never told to end");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::string(R"({"version":")") + go.filename().string() + "\"}";
    }
    if (op == "emit") {
        host.emit("progress", R"({"phase":"download","done":1,"total":2,"downloaded":3,"reused":4})");
        return std::string("null");
    }
    if (op == "play") {
        // The real "play" operation, so the shell is seen with a real game run.
        auto data = TRY(data_dir());
        auto record =
            TRY(play_operation(data / "games" / channel, data / "games", channel, data / "usage.json", "", true));
        return record.dump();
    }
    if (op == "throw") throw std::runtime_error("сбой внутри операции");
    if (op == "fail") return Error("Не удалось запустить игру", Error("No such file or directory"));
    // Bytes that are not UTF-8, as a JSON reader quotes them from a file.
    if (op == "raw_reply")
        return std::string(
            "{\"kind\":\"a\xFF\xC3"
            "b\"}");
    if (op == "raw_error") return Error("Неверный манифест", Error("syntax error; last read: '\xFF'"));
    if (op == "raw_event") {
        host.emit("raw",
                  "{\"text\":\"a\xFF"
                  "b\"}");
        return std::string("null");
    }
    // A cause with a code reaches the page in Russian and the log in English.
    if (op == "busy") return Error::from_errno("Лаунчер уже занят", EWOULDBLOCK);
    if (op == "no_space") return Error::from_errno("Нет файла data/x", ENOSPC);
    // Everything else is echoed, so the page's own calls get an answer.
    return std::string(R"({"op":")") + std::string(op) + R"(","channel":")" + std::string(channel) + "\"}";
}

} // namespace

// Behind the same border as the real table.
Result<std::string> work(std::string_view op, std::string_view channel, const Host& host, const Settings&) {
    return guarded([&] { return serve(op, channel, host); });
}

// Logged as "work move FOLDER"; answers like "folder" about the new place.
Result<std::string> work_move(const std::filesystem::path& target, const Host& host) {
    log_line("work move " + target.string());
    host.emit("progress", R"({"phase":"Переносим игру","done":1,"total":2,"downloaded":0,"reused":0})");
    nlohmann::json reply = {{"available", true}, {"free", nullptr}, {"path", target.string()}};
    return reply.dump();
}

} // namespace talvenor
