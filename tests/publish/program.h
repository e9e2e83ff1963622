#pragma once
// Runs the real talvenor-publish with standard output and error captured in
// files; standard error is not a terminal, so no progress bar is drawn.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/fixtures.h"

extern char** environ;

namespace talvenor::test {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline Outcome run_publisher(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), TALVENOR_PUBLISH_PROGRAM);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Outcome result;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_file(dir / "out");
    result.err = read_file(dir / "err");
    return result;
}

} // namespace talvenor::test
