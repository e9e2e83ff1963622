#include "main/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "base/record_reader.h"
#include "main/apply_reporter.h"
#include "main/bridge.h"
#include "main/scheme.h"
#include "main/wording.h"

namespace talvenor {

namespace {

struct Shell {
    const AppConfig& config;
    const ShellOptions& options;
    Bridge* bridge = nullptr;
    std::optional<Error> failure;
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    GtkApplication* app = nullptr;
};

// The desktop notification of an installation, an update or a repair that
// ended while the player was in another window: its result, and a click on
// it brings the launcher back. A pause is the player's own doing and is
// not told.
void notify_finished(Shell& shell, std::string_view op, const Result<std::string>& result) {
    if (op != "apply" || !shell.window || gtk_window_is_active(GTK_WINDOW(shell.window))) return;
    std::string title;
    std::string body;
    if (result) {
        title = "Готово к запуску";
        // The reply is the state record; only its version is told.
        static constexpr record::Field FIELDS[] = {{"version", record::Type::text, record::Presence::optional}};
        static constexpr record::Schema REPLY = {"Reply", FIELDS, record::Form::object, record::Unknown::ignored};
        if (auto reply = record::read_texts(*result, REPLY); reply && (*reply)[0])
            body = "Талвенор, версия " + *(*reply)[0];
    } else {
        if (result.error().text().starts_with(PAUSE_MESSAGE)) return;
        title = "Загрузка не завершена";
        body = player_text(result.error());
    }
    g_autoptr(GNotification) notification = g_notification_new(title.c_str());
    if (!body.empty()) g_notification_set_body(notification, body.c_str());
    g_notification_set_default_action(notification, "app.raise");
    // One at a time: a newer result replaces an older one.
    g_application_send_notification(G_APPLICATION(shell.app), "finished", notification);
}

void on_window_destroy_cb(GtkWidget*, gpointer data) { static_cast<Shell*>(data)->window = nullptr; }

void on_raise_cb(GSimpleAction*, GVariant*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (shell.window) gtk_window_present(GTK_WINDOW(shell.window));
}

// Only our own documents are shown; everything else, new windows included,
// is refused rather than handed to some other program.
gboolean on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (is_own_page(uri)) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    default: return FALSE;
    }
}

GtkWidget* on_create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request_cb(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_context_menu_cb(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
    return !static_cast<Shell*>(data)->options.developer_tools;
}

#ifdef TALVENOR_AUTOMATION
// Test builds only. A WebDriver session drives the launcher's own window:
// the session's browsing context is the view the window already shows, so
// the page is tested exactly as the player sees it.
WebKitWebView* on_automation_view_cb(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view;
}

void on_automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, "talvenor-launcher");
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view_cb), data);
}
#endif

WebKitWebContext* make_context(Shell& shell) {
    const AppConfig& config = shell.config;
    g_autoptr(WebKitWebsiteDataManager) data = nullptr;
    if (config.web_data_dir && config.web_cache_dir)
        data = webkit_website_data_manager_new("base-data-directory", config.web_data_dir->c_str(),
                                               "base-cache-directory", config.web_cache_dir->c_str(), nullptr);
    else data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_page_scheme(context, config);
#ifdef TALVENOR_AUTOMATION
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started_cb), &shell);
#endif
    return context;
}

Result<GtkWidget*> make_view(Shell& shell) {
    // The context is owned by the view: the page's data directory and its
    // scheme exist once per process.
    g_autoptr(WebKitWebContext) context = make_context(shell);
    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, shell.options.developer_tools);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, shell.options.console_to_stdout);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

#ifdef TALVENOR_AUTOMATION
    constexpr gboolean AUTOMATED = TRUE;
#else
    constexpr gboolean AUTOMATED = FALSE;
#endif
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                     "settings", settings, "is-controlled-by-automation", AUTOMATED, nullptr));
    if (!view) return Error("не удалось создать веб-представление");
    if (auto attached = shell.bridge->attach(view, content); !attached) {
        g_object_unref(g_object_ref_sink(view));
        return attached.error();
    }
    if (!shell.options.extra_script.empty()) {
        g_autoptr(WebKitUserScript) extra =
            webkit_user_script_new(shell.options.extra_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, extra);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy_cb), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create_cb), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request_cb), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu_cb), &shell);
    shell.view = view;
    return GTK_WIDGET(view);
}

void on_activate_cb(GtkApplication* app, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    const WindowConfig& table = shell.config.window;

    auto view = make_view(shell);
    if (!view) {
        shell.failure = view.error();
        g_application_quit(G_APPLICATION(app));
        return;
    }
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), table.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), table.role.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), table.width, table.height);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    // The minimum belongs to the content, so it is the window's inner size;
    // with no maximum set the window may grow and be maximised freely.
    gtk_widget_set_size_request(*view, table.min_width, table.min_height);
    gtk_container_add(GTK_CONTAINER(window), *view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(*view), shell.config.start_uri.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(*view);
    shell.window = window;
    shell.app = app;
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy_cb), &shell);
    g_autoptr(GSimpleAction) raise = g_simple_action_new("raise", nullptr);
    g_signal_connect(raise, "activate", G_CALLBACK(on_raise_cb), &shell);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(raise));
    shell.bridge->finished = [&shell](std::string_view op, const Result<std::string>& result) {
        notify_finished(shell, op, result);
    };
}

} // namespace

Result<int> run_shell(const AppConfig& config, const ShellOptions& options) {
    // GTK reads no command line here: the launcher has none.
    if (!gtk_init_check(nullptr, nullptr)) return Error("нет доступа к графическому дисплею");
    // The page is dark; the popups GTK draws for it (the selectors' lists)
    // follow the theme's dark variant instead of a light menu inside it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    // The icon installed under the application id, for every window of the
    // process: taskbars and window switchers read it from the window.
    gtk_window_set_default_icon_name(config.app_id.c_str());

    Shell shell{config, options, nullptr, std::nullopt};
    shell.bridge = TRY(Bridge::create(config));

    // Not unique: a second launcher opens its own window, and the channel
    // lock keeps two of them from changing the same game at once.
    g_autoptr(GtkApplication) app = gtk_application_new(config.app_id.c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate_cb), &shell);
    int status = g_application_run(G_APPLICATION(app), 0, nullptr);
    // The bridge outlives this frame; answers after the loop tell no one.
    shell.bridge->finished = nullptr;
    if (shell.failure) return *shell.failure;
    return status;
}

} // namespace talvenor
