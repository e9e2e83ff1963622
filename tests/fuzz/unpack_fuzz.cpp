// The launcher archive: whatever the ZIP holds, at most the one executable
// appears in the destination, as a non-empty regular file of mode 0755, and
// nothing appears beside the destination.

#include <sys/stat.h>

#include "fuzz.h"
#include "self_update/archive.h"

using namespace talvenor;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto destination = fuzz::scratch() / "unpack";
    std::error_code ec;
    fs::remove_all(destination, ec);

    auto unpacked = self_update::unpack(fuzz::text(data, size), destination);
    std::string around = fuzz::listing(fuzz::scratch());
    fuzz::require(around.empty() || around == "unpack\n", "nothing is written beside the destination");
    std::string inside = fuzz::listing(destination);
    fuzz::require(inside.empty() || inside == std::string(self_update::EXECUTABLE) + "\n",
                  "only the executable is written");
    if (unpacked) {
        struct stat st;
        fuzz::require(::lstat((destination / self_update::EXECUTABLE).c_str(), &st) == 0, "the executable exists");
        fuzz::require(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0755 && st.st_size > 0,
                      "the executable is a non-empty regular file of mode 0755");
    }
    return 0;
}
