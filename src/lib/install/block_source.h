#pragma once
// A place other than the release server that may hold blocks of a release,
// asked for a file's missing blocks before the server is. Whatever it
// leaves missing the server fetches, so a source that fails, stalls or lies
// costs time and never a wrong byte: every block it hands over is checked
// against the release's hash before it is written.

#include "base/error.h"
#include "lib/install/progress.h"
#include "lib/install/staging.h"

namespace talvenor {

class BlockSource {
public:
    virtual ~BlockSource() = default;
    // Writes what it can of the blocks `file` still lacks, each checked by
    // its hash, marks them present and counts them in `network` and `done`.
    // Only a failure of the installation itself (the board's, a write to
    // the staged file) is returned; the source's own troubles are not.
    virtual Result<void> fill(StagedFile& file, ProgressBoard& board) = 0;
};

} // namespace talvenor
