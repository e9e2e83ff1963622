#include "main/resources.h"

#include <mutex>

extern "C" void talvenor_launcher_register_resource(void);

namespace talvenor {

// Registered by hand rather than by a constructor in the generated file: a
// constructor in a static library is dropped unless something refers to it.
void register_launcher_resources() {
    static std::once_flag once;
    std::call_once(once, [] { talvenor_launcher_register_resource(); });
}

} // namespace talvenor
