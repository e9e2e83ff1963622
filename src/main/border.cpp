#include "main/border.h"

#include <exception>
#include <system_error>

namespace talvenor {

Result<std::string> guarded(const std::function<Result<std::string>()>& operation) {
    try {
        return operation();
    } catch (const std::system_error& error) {
        // Keeps the code, so that the page words it like any system error.
        if (error.code().category() == std::system_category() || error.code().category() == std::generic_category())
            return Error::from_errno(error.code().value());
        return Error(error.what());
    } catch (const std::exception& error) {
        return Error(error.what());
    } catch (...) {
        return Error("Непредвиденная ошибка лаунчера");
    }
}

} // namespace talvenor
