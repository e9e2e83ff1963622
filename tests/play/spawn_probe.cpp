// Started by the tests in place of the game or of a handed-off launcher:
// writes what it inherited into "inherited.txt" in its working directory
// and exits with status 0.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

int main() {
    std::vector<int> open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 1;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) open.push_back(fd);
    }
    ::closedir(dir);
    std::sort(open.begin(), open.end());

    std::string out = "descriptors";
    for (int fd : open) out += " " + std::to_string(fd);
    out += "\nnot default";
    // The C library's own signals refuse sigaction and are left out.
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction action {};
        if (::sigaction(number, nullptr, &action) == 0 && action.sa_handler != SIG_DFL)
            out += " " + std::to_string(number);
    }
    out += "\nblocked";
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int number = 1; number < NSIG; ++number)
        if (::sigismember(&mask, number) == 1) out += " " + std::to_string(number);
    out += "\n";

    int file = ::open("inherited.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0 || ::write(file, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 1;
    return ::close(file) == 0 ? 0 : 1;
}
