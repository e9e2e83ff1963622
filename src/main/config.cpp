#include "main/config.h"

#include <gio/gio.h>

#include "build_config.h"
#include "lib/channel/paths.h"
#include "main/resources.h"

namespace talvenor {

namespace {

constexpr const char* PAGE_PREFIX = "/org/talvenor/launcher/page/";
constexpr const char* BRIDGE_PREFIX = "/org/talvenor/launcher/bridge/";

Result<std::string> resource_text(const std::string& path) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (!bytes) return Error("Нет встроенного файла " + path, Error(error->message));
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Copied by explicit length, since the bytes are released on return and need not end in a
    // zero.
    return std::string(data, size);
}

// Each bridge script is one function expression; calling it with the channel
// name gives both halves the same name, unknown to anything else.
Result<std::string> bridge_script(const char* name, const std::string& channel) {
    auto source = TRY(resource_text(std::string(BRIDGE_PREFIX) + name));
    while (!source.empty() && (source.back() == '\n' || source.back() == ' ')) source.pop_back();
    // The channel goes in unescaped, which works because it holds only letters, digits and
    // hyphens. A source of (f) with channel "c" becomes (f)("c");
    return source + "(\"" + channel + "\");\n";
}

} // namespace

Result<AppConfig> build_app_config() {
    register_launcher_resources();

    AppConfig config;
    config.app_id = build::APP_ID;
    config.start_uri = std::string(PAGE_ORIGIN) + "/index.html";

    const struct {
        const char* name;
        const char* content_type;
    } files[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"cover.png", "image/png"},
    };
    for (const auto& file : files) {
        std::string resource = std::string(PAGE_PREFIX) + file.name;
        if (!g_resources_get_info(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr))
            return Error("Нет встроенного файла " + resource);
        config.files.push_back({std::string("/") + file.name, resource, file.content_type});
    }

    g_autofree char* uuid = g_uuid_string_random();
    std::string channel = std::string("talvenor-") + uuid + "-";
    config.bridge_world = TRY(bridge_script("world.js", channel));
    config.bridge_page = TRY(bridge_script("page.js", channel));

    // What WebKit can throw away goes where the desktop expects caches
    // ($XDG_CACHE_HOME, else ~/.cache), so that backups and cleaners tell it
    // apart from the player's settings.
    if (auto data = data_dir()) {
        config.web_data_dir = *data / "webview";
        config.web_cache_dir = std::filesystem::path(g_get_user_cache_dir()) / build::APP_ID;
    }
    return config;
}

const PageFile* find_page_file(const AppConfig& config, std::string_view path) {
    // The match is exact, so "/" does not find "/index.html". The returned pointer refers into
    // config.files and lasts only as long as that list is unchanged.
    for (const auto& file : config.files)
        if (file.path == path) return &file;
    return nullptr;
}

} // namespace talvenor
