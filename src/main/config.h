#pragma once
// The fixed configuration of the launcher's window and page, built once at
// start before any widget exists. GTK-free, so it can be built on a thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvenor {

// The page's content security policy, sent with every page file.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; object-src 'none'; frame-src 'none'";

// The page is served under this scheme and host; only its origin may use the bridge.
inline constexpr std::string_view PAGE_SCHEME = "talvenor";
inline constexpr std::string_view PAGE_ORIGIN = "talvenor://app";

struct PageFile {
    std::string path;         // as requested, like "/index.html"
    std::string resource;     // the GResource path holding its bytes
    std::string content_type; // sent as the Content-Type header
};

struct WindowConfig {
    std::string role = "main";
    std::string title = "Талвенор";
    int width = 1040;
    int height = 680;
    int min_width = 760;
    int min_height = 550;
};

struct AppConfig {
    std::string app_id;
    WindowConfig window;
    std::string start_uri; // the window's content
    std::vector<PageFile> files;
    // Where the web view keeps local storage (in the data directory) and its
    // caches (in the user's cache directory); none when the user has no data
    // directory, and then nothing outlives the process.
    std::optional<std::filesystem::path> web_data_dir;
    std::optional<std::filesystem::path> web_cache_dir;
    std::string bridge_world; // JavaScript of the bridge's private script world
    std::string bridge_page;  // JavaScript of the page-facing part of the bridge
};

// Checks that every page file is built in and gathers the window table, the
// page table and the bridge scripts.
Result<AppConfig> build_app_config();

// The page file for a request path, or null when the path is not allowed.
const PageFile* find_page_file(const AppConfig& config, std::string_view path);

} // namespace talvenor
