// A stand-in keyring that owns its bus name and never answers: it takes org.freedesktop.secrets on the session bus
// of DBUS_SESSION_BUS_ADDRESS, prints "owned" once it is the owner, and drops every method call it is sent, so a
// caller waits for a reply that never comes. Ends on SIGTERM or when the bus goes.
#include <cstdio>

#include <gio/gio.h>

namespace {

GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

}  // namespace

int main() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "?");
        return 1;
    }
    g_dbus_connection_set_exit_on_close(bus, TRUE);
    g_dbus_connection_add_filter(bus, swallow_calls, nullptr, nullptr);
    constexpr guint32 kDoNotQueue = 4;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "name not taken: %s\n", error ? error->message : "?");
        return 1;
    }
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    if (outcome != 1) {  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        std::fprintf(stderr, "name already owned (%u)\n", outcome);
        return 1;
    }
    std::printf("owned\n");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
