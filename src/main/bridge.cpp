#include "main/bridge.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "base/json_text.h"
#include "base/record_reader.h"
#include "lib/channel/games_folder.h"
#include "lib/channel/paths.h"
#include "main/scheme.h"
#include "main/wording.h"
#include "main/work_folder.h"

namespace talvenor {

namespace {

// The private script world of the bridge. The handler exists only there, so
// a script of the page cannot post to it directly; it can only go through
// window.talvenor, whose other half lives in this world.
constexpr const char* BRIDGE_WORLD = "talvenor-bridge";
constexpr const char* HANDLER = "talvenor";

namespace fs = std::filesystem;

// Every text the page receives is valid UTF-8: a byte that is not (a JSON
// reader's message quoting the raw byte of a file, say) becomes U+FFFD. JSON
// outside its strings is ASCII, so a JSON text stays JSON.
std::string valid_utf8(std::string_view text) {
    g_autofree char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    return valid;
}

// The reply text that the page half of the bridge unwraps. An error reaches
// the player in Russian; its original words go to the launcher's log on
// standard error, for support.
std::string encode_reply(std::string_view op, const Result<std::string>& result) {
    if (result) return valid_utf8("{\"value\":" + *result + "}");
    std::string shown = player_text(result.error());
    std::string original = result.error().text();
    if (shown != original)
        std::fprintf(stderr, "talvenor-launcher: %.*s: %s\n", static_cast<int>(op.size()), op.data(),
                     valid_utf8(original).c_str());
    return valid_utf8(json::text_record({{"error", shown}}));
}

struct Call {
    std::string op;
    std::string channel;
    std::optional<std::uint64_t> limit;
    std::optional<lan::Mode> lan;
    // Set by the bridge alone, from the player's choice in a folder chooser.
    std::optional<std::filesystem::path> source;

    Arguments arguments() const { return Arguments{op, channel, limit, lan, source}; }
};

// A call as the page's half of the bridge writes it: {"id", "command",
// "args"} in that order. Every field is optional to the reader, so that
// each lack gets the refusal the page has always had.
constexpr record::Field ARGUMENT_FIELDS[] = {
    {"op", record::Type::text, record::Presence::optional},
    {"channel", record::Type::text, record::Presence::optional},
    // The download limit in bytes per second: a whole number, not negative.
    {"limit", record::Type::u64, record::Presence::optional},
    // The local network setting: "off", "receive" or "share".
    {"lan", record::Type::text, record::Presence::optional},
};
constexpr record::Schema ARGUMENTS = {"Arguments", ARGUMENT_FIELDS, record::Form::object, record::Unknown::ignored};
constexpr record::Field CALL_FIELDS[] = {
    {"command", record::Type::text, record::Presence::optional},
    {"args", record::Type::record, record::Presence::optional, &ARGUMENTS},
};
constexpr record::Schema CALL = {"Call", CALL_FIELDS, record::Form::object, record::Unknown::ignored};

struct ArgumentSink final : record::Sink {
    std::optional<std::string> op, channel, lan;
    std::optional<std::uint64_t> limit;

    void text(std::size_t field, std::string&& value) override {
        switch (field) {
        case 0: op = std::move(value); break;
        case 1: channel = std::move(value); break;
        default: lan = std::move(value);
        }
    }
    void number(std::size_t, std::uint64_t value) override { limit = value; }
};

struct CallSink final : record::Sink {
    bool begun = false;
    std::optional<std::string> command;
    std::optional<ArgumentSink> args;

    void begin() override { begun = true; }
    void text(std::size_t, std::string&& value) override { command = std::move(value); }
    Sink& record(std::size_t) override { return args.emplace(); }
};

Result<Call> read_call(JSCValue* value) {
    if (!jsc_value_is_string(value)) return Error(std::string(ARGUMENT_ERROR));
    g_autofree char* text = jsc_value_to_string(value);
    CallSink message;
    bool read = record::read(text, CALL, message, record::Positions::omitted).has_value();
    // The command comes before its arguments, so a reading that broke off
    // without one broke off at the command, unless there was no object.
    if (!message.command) return Error(message.begun ? "Неизвестная команда" : std::string(ARGUMENT_ERROR));
    if (*message.command != "action") return Error("Неизвестная команда " + *message.command);
    if (!read || !message.args || !message.args->op || !message.args->channel)
        return Error(std::string(ARGUMENT_ERROR));
    const ArgumentSink& args = *message.args;
    Call call{*args.op, *args.channel, args.limit, std::nullopt, std::nullopt};
    if (args.lan) {
        call.lan = lan::mode_from_text(*args.lan);
        if (!call.lan) return Error(std::string(ARGUMENT_ERROR));
    }
    return call;
}

} // namespace

// One pending reply; owns its references until it is answered on the main thread.
struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    Call call;
    Bridge* bridge = nullptr;
    // The folder the player chose, for "move".
    std::optional<std::string> target;
    std::optional<Result<std::string>> result;

    Pending(WebKitScriptMessageReply* r, JSCContext* c, Call what)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), call(std::move(what)) {}
    ~Pending() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
};

namespace {

void answer(WebKitScriptMessageReply* reply, JSCContext* context, std::string_view op,
            const Result<std::string>& result) {
    g_autoptr(JSCValue) value = jsc_value_new_string(context, encode_reply(op, result).c_str());
    webkit_script_message_reply_return_value(reply, value);
}

gboolean on_answer_cb(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    answer(pending->reply, pending->context, pending->call.op, *pending->result);
    if (pending->bridge && pending->bridge->finished) pending->bridge->finished(pending->call.op, *pending->result);
    return G_SOURCE_REMOVE;
}

void delete_pending(gpointer data) { delete static_cast<Pending*>(data); }

struct Event {
    Bridge* bridge;
    std::string name;
    std::string payload;
};

// A call of "move" while the player chooses its folder.
struct Choice {
    Bridge* bridge;
    Pending* pending;
};

} // namespace

Result<void> open_default_uri(const std::string& url) {
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return Error(error->message);
    return {};
}

Bridge::Bridge(const AppConfig& config) : config_(config) {
    host_.emit = [this](std::string_view event, std::string payload) { emit(event, std::move(payload)); };
    host_.open_url = open_default_uri;
}

Result<Bridge*> Bridge::create(const AppConfig& config) {
    // Unbounded and not exclusive: a game run holds its worker for hours and an
    // installation for minutes, and neither may delay another call. Idle
    // threads are retired by GLib.
    auto* bridge = new Bridge(config);
    g_autoptr(GError) error = nullptr;
    bridge->pool_ = g_thread_pool_new(on_job_cb, bridge, -1, FALSE, &error);
    if (!bridge->pool_) {
        delete bridge;
        return Error("Не удалось создать пул потоков", Error(error->message));
    }
    return bridge;
}

Result<void> Bridge::attach(WebKitWebView* view, WebKitUserContentManager* manager) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, HANDLER, BRIDGE_WORLD))
        return Error("Не удалось зарегистрировать мост страницы");
    g_signal_connect(manager, "script-message-with-reply-received::talvenor", G_CALLBACK(on_message_cb), this);

    // Both halves go only into the top frame of our own origin, before any
    // script of the page runs.
    std::string pattern = std::string(PAGE_ORIGIN) + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    g_autoptr(WebKitUserScript) world =
        webkit_user_script_new_for_world(config_.bridge_world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, allow, nullptr);
    g_autoptr(WebKitUserScript) page =
        webkit_user_script_new(config_.bridge_page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, world);
    webkit_user_content_manager_add_script(manager, page);

    view_ = view;
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroy_cb), this);
    return {};
}

gboolean Bridge::on_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    JSCContext* context = jsc_value_get_context(value);
    // The world's script is injected only into our origin, but a document
    // can change under a pending call; the answer goes to our page or nowhere.
    if (!self->view_ || !is_own_page(webkit_web_view_get_uri(self->view_))) {
        answer(reply, context, "", Error("Команда недоступна этой странице"));
        return TRUE;
    }
    auto call = read_call(value);
    if (!call) {
        answer(reply, context, "", call.error());
        return TRUE;
    }
    if (call->op == "pause" || call->op == "limit") {
        // Answered here and now, even while an installation holds a worker.
        answer(reply, context, call->op, work(call->arguments(), self->host_));
        return TRUE;
    }
    auto* pending = new Pending(reply, context, std::move(*call));
    pending->bridge = self;
    if (pending->call.op == "move") self->choose_folder(pending);
    else if (pending->call.op == "source") self->choose_source(pending);
    else {
        // The folder chosen for the next installation serves that one alone.
        if (pending->call.op == "apply") pending->call.source = std::exchange(self->source_, std::nullopt);
        self->start(pending);
    }
    return TRUE;
}

void Bridge::start(Pending* pending) {
    g_autoptr(GError) error = nullptr;
    if (!g_thread_pool_push(pool_, pending, &error)) {
        answer(pending->reply, pending->context, pending->call.op,
               Error("Не удалось запустить операцию", Error(error->message)));
        delete pending;
    }
}

void Bridge::on_job_cb(gpointer job, gpointer data) {
    auto* pending = static_cast<Pending*>(job);
    const Host& host = static_cast<Bridge*>(data)->host_;
    pending->result = pending->target ? work_move(*pending->target, host) : work(pending->call.arguments(), host);
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, on_answer_cb, pending, delete_pending);
}

// The path comes from the chooser alone, never from the page, so that a page
// cannot name a folder of its own.
void Bridge::choose(Pending* pending, const char* title, bool games_folder, GCallback chosen) {
    GtkWidget* toplevel = view_ ? gtk_widget_get_toplevel(GTK_WIDGET(view_)) : nullptr;
    GtkWindow* parent = toplevel && gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    // The desktop's own chooser: through the portal where there is one, else GTK's dialog.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Выбрать", "Отмена");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), games_folder ? TRUE : FALSE);
    // The games folder's chooser opens where the game is now; either opens
    // at home when that cannot be told or is not there (an unplugged disk),
    // and a folder to take files from is rarely beside the game.
    std::string start = g_get_home_dir();
    if (auto data = data_dir(); games_folder && data)
        if (auto folder = read_games_folder(*data); folder && folder_available(*folder)) {
            std::error_code ec;
            fs::create_directories(folder->path, ec);
            if (fs::is_directory(folder->path, ec)) start = folder->path.string();
        }
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    g_signal_connect_data(
        chooser, "response", chosen, new Choice{this, pending},
        [](gpointer choice, GClosure*) { delete static_cast<Choice*>(choice); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void Bridge::choose_folder(Pending* pending) { choose(pending, "Папка игры", true, G_CALLBACK(on_folder_chosen_cb)); }

void Bridge::choose_source(Pending* pending) {
    choose(pending, "Взять файлы из папки", false, G_CALLBACK(on_source_chosen_cb));
}

namespace {

struct Chosen {
    Bridge* bridge;
    Pending* pending;
    std::optional<std::string> folder;
};

// A chooser's answer: the call that waits for it and the folder, when the
// player chose one. Only a folder of this computer has a file name.
Chosen take_choice(GtkNativeDialog* dialog, gint response, gpointer data) {
    // The reference that gtk_file_chooser_native_new gave goes with this
    // answer; the signal's emission holds its own until it returns.
    g_autoptr(GtkNativeDialog) chooser = dialog;
    auto* choice = static_cast<Choice*>(data);
    Chosen chosen{choice->bridge, std::exchange(choice->pending, nullptr), std::nullopt};
    g_autofree char* name =
        response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
    if (name) chosen.folder = name;
    return chosen;
}

} // namespace

void Bridge::on_source_chosen_cb(GtkNativeDialog* dialog, gint response, gpointer data) {
    Chosen chosen = take_choice(dialog, response, data);
    // A cancelled choice forgets an earlier one too: the player has seen
    // the chooser and said no folder.
    chosen.bridge->source_ = chosen.folder;
    answer(chosen.pending->reply, chosen.pending->context, chosen.pending->call.op,
           std::string(chosen.folder ? "true" : "false"));
    delete chosen.pending;
}

void Bridge::on_folder_chosen_cb(GtkNativeDialog* dialog, gint response, gpointer data) {
    Chosen chosen = take_choice(dialog, response, data);
    // A cancelled choice is answered with the folder as it is.
    if (chosen.folder) chosen.pending->target = *chosen.folder;
    else chosen.pending->call.op = "folder";
    chosen.bridge->start(chosen.pending);
}

void Bridge::on_view_destroy_cb(GtkWidget*, gpointer data) { static_cast<Bridge*>(data)->view_ = nullptr; }

void Bridge::emit(std::string_view event, std::string payload) {
    auto* message = new Event{this, std::string(event), std::move(payload)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* queued = static_cast<Event*>(data);
            WebKitWebView* view = queued->bridge->view_;
            if (!view || !is_own_page(webkit_web_view_get_uri(view))) return G_SOURCE_REMOVE;
            std::string name = valid_utf8(queued->name);
            std::string text = valid_utf8(queued->payload);
            GVariantDict arguments;
            g_variant_dict_init(&arguments, nullptr);
            g_variant_dict_insert(&arguments, "name", "s", name.c_str());
            g_variant_dict_insert(&arguments, "payload", "s", text.c_str());
            webkit_web_view_call_async_javascript_function(view, "talvenorEvent(name, payload);", -1,
                                                           g_variant_dict_end(&arguments), BRIDGE_WORLD, nullptr,
                                                           nullptr, nullptr, nullptr);
            return G_SOURCE_REMOVE;
        },
        message, [](gpointer data) { delete static_cast<Event*>(data); });
}

} // namespace talvenor
