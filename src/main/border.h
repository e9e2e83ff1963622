#pragma once
// The back end's one exception border. Below it errors are values; what a
// library still throws (a thread that cannot start, memory that runs out, a
// JSON writer's refusal) becomes the operation's error here, so that every
// front end, the window and the headless one alike, gets a reply.

#include <functional>
#include <string>

#include "base/error.h"

namespace talvenor {

Result<std::string> guarded(const std::function<Result<std::string>()>& operation);

} // namespace talvenor
