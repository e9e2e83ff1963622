// A desktop's notification server on the session bus, for the shell test:
// it prints each notification it is asked to show as one line
// "NOTIFY <summary>\t<body>\t<actions>" and, for each line "invoke" read
// from standard input, clicks the last one (the "default" action). It
// prints "READY" once it owns its name.

#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// GDBus checks each incoming call against this description before on_call_cb sees it, so the
// argument types of "Notify" here and the format string that unpacks them there must change
// together.
constexpr const char* XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// Stays null until on_bus_cb runs. Like `last`, it is touched only by callbacks of the main loop's
// thread, so neither needs a lock.
GDBusConnection* bus = nullptr;
guint32 last = 0;

void on_call_cb(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                GDBusMethodInvocation* invocation, gpointer) {
    std::string name = method;
    if (name == "Notify") {
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        g_autoptr(GVariantIter) actions = nullptr;
        g_autoptr(GVariant) hints = nullptr;
        gint32 timeout = 0;
        // The "&s" strings point into `parameters` and must not be freed; the iterator and the
        // hints are owned here and released by g_autoptr.
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        std::string listed;
        // The array alternates action keys and labels, so a "default" action labelled "Open" is
        // listed as "default,Open".
        for (const char* action = nullptr; g_variant_iter_next(actions, "&s", &action);)
            listed += std::string(listed.empty() ? "" : ",") + action;
        // A caller that replaces nothing passes 0 and gets the next id, 1 for the first
        // notification; a replacement keeps the id it names.
        last = replaces != 0 ? replaces : last + 1;
        std::printf("NOTIFY %s\t%s\t%s\n", summary, body, listed.c_str());
        // Standard output into a pipe is fully buffered, so without the flush the line would not
        // reach a waiting reader.
        std::fflush(stdout);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", last));
    } else if (name == "GetCapabilities") {
        const char* caps[] = {"actions", "body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "double", "talvenor", "1", "1.2"));
    } else {
        // Only "CloseNotification" gets here, as GDBus itself refuses methods that the XML lacks.
        // It returns no values, but its caller still needs the empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

// End of input or a read error ends the process with status 0, so closing the pipe is enough to
// stop it.
gboolean on_input_cb(GIOChannel* channel, GIOCondition, gpointer) {
    g_autofree char* line = nullptr;
    if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        std::exit(0);
    }
    if (g_str_has_prefix(line, "invoke") && bus)
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "ActionInvoked", g_variant_new("(us)", last, "default"), nullptr);
    return G_SOURCE_CONTINUE;
}

// GDBus calls this before it requests the name, so the object is already registered when a client
// can first find the server.
void on_bus_cb(GDBusConnection* connection, const char*, gpointer) {
    bus = connection;
    g_autoptr(GDBusNodeInfo) info = g_dbus_node_info_new_for_xml(XML, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call_cb, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
}

void on_name_cb(GDBusConnection*, const char*, gpointer) {
    std::printf("READY\n");
    std::fflush(stdout);
}

// Also called when there is no session bus or another server owns the name; status 1 then takes
// the place of "READY".
void on_lost_cb(GDBusConnection*, const char*, gpointer) { std::exit(1); }

} // namespace

int main() {
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_cb,
                   on_name_cb, on_lost_cb, nullptr, nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input_cb, nullptr);
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    // Nothing quits the loop: the process ends through std::exit in on_input_cb or on_lost_cb.
    g_main_loop_run(loop);
    return 0;
}
