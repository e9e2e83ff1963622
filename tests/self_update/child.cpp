// A launcher process of its own for the self-update tests that need one
// (a fresh process, never a fork of the threaded test runner), told what to
// do by TALVENOR_CHILD_TASK:
// - "killed_in_scratch": creates a scratch directory in TALVENOR_DIR, writes
//   part of an executable into it and kills itself with SIGKILL;
// - "unpack": unpacks the archive file TALVENOR_ARCHIVE into TALVENOR_DIR
//   and writes to TALVENOR_REPORT the outcome ("unpacked" or the error
//   text), a newline and how many KiB its peak resident memory grew by.

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "self_update/archive.h"
#include "self_update/scratch.h"

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The peak resident memory in KiB ("VmHWM") or the current one ("VmRSS").
long memory_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

} // namespace

int main() {
    namespace self_update = talvenor::self_update;
    std::string task = variable("TALVENOR_CHILD_TASK");
    std::string dir = variable("TALVENOR_DIR");
    if (task == "killed_in_scratch") {
        auto scratch = self_update::ScratchDir::create(dir);
        if (!scratch) return 1;
        std::ofstream(scratch->path() / "talvenor-launcher") << "part of an executable";
        ::raise(SIGKILL);
        return 1;
    }
    if (task == "unpack") {
        std::ifstream in(variable("TALVENOR_ARCHIVE"), std::ios::binary);
        std::string archive{std::istreambuf_iterator<char>(in), {}};
        long before = memory_kib("VmRSS");
        auto unpacked = self_update::unpack(archive, dir);
        long grown = memory_kib("VmHWM") - before;
        std::ofstream(variable("TALVENOR_REPORT"))
            << (unpacked ? std::string("unpacked") : unpacked.error().text()) << "\n"
            << grown;
        return 0;
    }
    return 2;
}
