#include "self_update/scratch.h"

#include <sys/stat.h>

#include <cerrno>

#include "lib/random.h"

namespace talvenor::self_update {

namespace fs = std::filesystem;

Result<ScratchDir> ScratchDir::create(const fs::path& parent) {
    fs::path path = parent / (".tmp" + TRY(random_letters(6)));
    // mkdir fails on an existing name, so a directory is never shared.
    if (::mkdir(path.c_str(), 0700) != 0) return Error::from_errno(path.string(), errno);
    return ScratchDir(std::move(path));
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

} // namespace talvenor::self_update
