#pragma once
// The lock of a channel directory in the games folder that the operation
// found chosen. A move to another folder may switch the choice at any time
// before the lock is held: an operation that went on would then make the old
// folder again and install or play where nothing looks any more. So the
// choice is checked before anything is made, and again once the lock is
// held, when no move can switch it until the lock is dropped.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "lib/channel/state.h"

namespace talvenor {

// How an operation takes the lock of its channel directory: `lock` itself,
// or `lock_chosen` for a channel directory of the chosen games folder.
using ChannelLocker = std::function<Result<Lock>(const std::filesystem::path& channel_dir)>;

// Fails with "Папка игры сменилась: <the chosen folder>" when the data
// directory's record no longer names `games`; whatever the lock made before
// the second check found that is removed again.
Result<Lock> lock_chosen(const std::filesystem::path& data, const std::filesystem::path& games,
                         std::string_view channel);

} // namespace talvenor
