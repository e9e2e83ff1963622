#pragma once
// The application: one window whose whole content is the launcher page.

#include <string>

#include "base/error.h"
#include "main/config.h"

namespace talvenor {

struct ShellOptions {
    bool developer_tools = false; // inspector and context menu
    bool console_to_stdout = false;
    // One more script for the page's main world, run when the document has loaded.
    std::string extra_script;
};

// Opens the window and runs the event loop until the window is closed; the
// result is the application's exit status, or why the shell could not start.
Result<int> run_shell(const AppConfig& config, const ShellOptions& options);

} // namespace talvenor
