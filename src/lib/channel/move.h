#pragma once
// Moves the installed game, both channel directories, to another games
// folder without ever leaving it unplayable.
//
// On one file system every entry of a channel directory is renamed into the
// new one; elsewhere it is copied, flushed and checked file by file against
// the version's release record. Then the record of the games folder is
// switched in one atomic write, and only then are the old entries removed.
// A journal in the data directory, written before anything is created at
// the new place, lets the next call of `resume_move` settle a move that a
// kill interrupted: by what the record names, a switched move is finished
// (the old place emptied) and any other is undone (the entries that reached
// the new place put back or deleted). The channel locks of the old folder
// are held from before the journal is written, those of the new one from
// before anything reaches it, and both until the journal is removed. The
// lock files stay in the old channel directories until then, so that an
// operation that still goes there finds them held.

#include <filesystem>

#include "base/error.h"
#include "lib/install/install.h"

namespace talvenor {

inline constexpr const char* MOVE_JOURNAL = "games.move.json";
inline constexpr const char* MOVE_PHASE = "Переносим игру";

// Settles an interrupted move, if the journal names one. It leaves the
// journal for a later call while either folder is unavailable or a channel
// is busy (a move still running, perhaps in another process).
Result<void> resume_move(const std::filesystem::path& data);

// Makes `target` the games folder and moves the game there. Refused when
// the target is not an existing directory, lies inside the games folder or
// holds it, cannot be written, holds a channel directory with contents, or
// (when copying) lacks the space. Progress goes to `report` with the phase
// "Переносим игру" and byte counts; an error of the reporter before the
// switch stops the move and undoes it. When the current folder itself is
// unavailable there is nothing to move and only the choice is recorded.
Result<void> move_games(const std::filesystem::path& data, const std::filesystem::path& target, const Reporter& report);

} // namespace talvenor
