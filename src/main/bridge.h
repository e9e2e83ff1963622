#pragma once
// The page's one command, "action", and the back end's events to the page.
// Everything here runs on the main thread unless a comment says otherwise.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "main/config.h"
#include "main/work.h"

namespace talvenor {

// Refusal of a call whose arguments lack the string members "op" and "channel".
inline constexpr std::string_view ARGUMENT_ERROR = "Неверные аргументы команды action: нужны строки op и channel";

// One call that waits for its answer; the bridge's own.
struct Pending;

class Bridge {
public:
    // Creates the worker pool. A bridge is never destroyed: workers may still
    // be inside `work` (a game run) when the window has gone.
    static Result<Bridge*> create(const AppConfig& config);

    // Injects both halves of the bridge and registers the message handler.
    Result<void> attach(WebKitWebView* view, WebKitUserContentManager* manager);

    // Sends an event with a JSON payload to the page; callable from any thread.
    void emit(std::string_view event, std::string payload);

    const Host& host() const { return host_; }

    // Told on the main thread of every operation that a worker ran, once
    // its answer has gone to the page.
    std::function<void(std::string_view op, const Result<std::string>& result)> finished;

private:
    explicit Bridge(const AppConfig& config);

    static gboolean on_message_cb(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);
    static void on_job_cb(gpointer job, gpointer self);
    static void on_view_destroy_cb(GtkWidget* view, gpointer self);
    static void on_folder_chosen_cb(GtkNativeDialog* chooser, gint response, gpointer choice);
    static void on_source_chosen_cb(GtkNativeDialog* chooser, gint response, gpointer choice);

    // Asks the player for the new games folder, starting at the current
    // one, then runs the move there or, when the choice is cancelled,
    // answers with "folder".
    void choose_folder(Pending* pending);
    // Asks the player for a folder whose files the next "apply" may reuse,
    // and answers whether one was chosen.
    void choose_source(Pending* pending);
    // Shows the desktop's folder chooser; `games_folder` is the move's own
    // (it may create folders and opens at the current one).
    void choose(Pending* pending, const char* title, bool games_folder, GCallback chosen);
    void start(Pending* pending);

    const AppConfig& config_;
    GThreadPool* pool_ = nullptr;
    WebKitWebView* view_ = nullptr;
    Host host_;
    // The folder for the next "apply" only; main thread.
    std::optional<std::filesystem::path> source_;
};

// Shows an address in the user's default browser; callable from any thread.
Result<void> open_default_uri(const std::string& url);

} // namespace talvenor
