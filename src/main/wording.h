#pragma once
// The player's words for an error. The launcher's own messages stand as they
// are, in their place in the chain; a cause that comes from the system, the
// HTTP client or the server is reworded in Russian when it is one a player
// meets (no space, no access, a read-only disk, a missing file, a busy lock,
// no connection, an unknown host, a time-out, a TLS failure, an HTTP
// status), and keeps its own text otherwise. GTK-free.

#include <optional>
#include <string>

#include "base/error.h"

namespace talvenor {

// The Russian wording of one coded cause; nothing when it has none, so the
// cause keeps its own text.
std::optional<std::string> cause_wording(Error::Kind kind, int code);

// The error's text as the page shows it: the messages of the chain joined by
// ": ", each coded cause in its Russian wording; an HTTP status keeps the
// address that answered with it.
std::string player_text(const Error& error);

} // namespace talvenor
