/*
 * Answers each question about a location from the process itself: the platform name, the
 * environment, the working directory or the link in /proc. Nothing is cached, and `data_dir` does
 * not check that the directory it returns exists.
 */
#include "lib/channel/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "build_config.h"

namespace talvenor {

namespace fs = std::filesystem;

Result<std::string_view> binary(std::string_view platform) {
    if (platform == "linux") return std::string_view("talvenor.x86_64");
    if (platform == "windows") return std::string_view("talvenor.exe");
    if (platform == "mac") return std::string_view("talvenor.app/Contents/MacOS/Талвенор");
    return Error("Неизвестная платформа");
}

bool is_child() { return std::getenv(CHILD_MARKER) != nullptr; }

Result<fs::path> launcher_dir() {
    std::error_code ec;
    if (is_child()) {
        // The executable of a handed-off child is the staged launcher, so /proc/self/exe would
        // lead to the staging place.
        fs::path cwd = fs::current_path(ec);
        if (ec) return Error::from_errno(ec.value(), ".");
        return cwd;
    }
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::from_errno(ec.value(), "/proc/self/exe");
    if (!exe.has_parent_path()) return Error("Нет каталога");
    return exe.parent_path();
}

Result<fs::path> data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // An empty or relative XDG_DATA_HOME, such as "share", counts as unset and HOME decides, so
    // the result never depends on the working directory here.
    if (xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / build::APP_ID;
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        // Without HOME the password database still knows the home directory.
        struct passwd* entry = getpwuid(getuid());
        if (!entry || !entry->pw_dir) return Error("Не найден домашний каталог");
        home = entry->pw_dir;
    }
    return fs::path(home) / ".local/share" / build::APP_ID;
}

} // namespace talvenor
