#include "support/scratch_mount.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace talvenor::test {

namespace fs = std::filesystem;

namespace {

// Enters a private mount namespace once per process; the text of the
// failure, if any, is kept for every later call.
const std::optional<std::string>& private_namespace() {
    static const std::optional<std::string> failure = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "mounting a tmpfs needs root";
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        // Without this, mounts would still propagate to the parent namespace.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making / private: ") + std::strerror(errno);
        return std::nullopt;
    }();
    return failure;
}

} // namespace

std::optional<std::string> ScratchMount::unavailable() { return private_namespace(); }

ScratchMount::ScratchMount(fs::path at, std::uint64_t bytes, Access access) : at_(std::move(at)) {
    if (auto reason = unavailable()) throw std::runtime_error(*reason);
    fs::create_directories(at_);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    unsigned long flags = access == Access::read_only ? MS_RDONLY : 0;
    if (::mount("talvenor-test", at_.c_str(), "tmpfs", flags, options.c_str()) != 0)
        throw std::runtime_error("mount tmpfs at " + at_.string() + ": " + std::strerror(errno));
}

ScratchMount::~ScratchMount() { ::umount2(at_.c_str(), MNT_DETACH); }

} // namespace talvenor::test
