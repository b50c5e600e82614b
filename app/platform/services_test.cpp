#include "platform/services.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace {

// Spins the default main context until `done` or the time-out.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

TEST(DesktopServices, CacheFolderAndWorkerPath) {
    auto cache = user_cache_dir();
    ASSERT_TRUE(cache);
    EXPECT_EQ(*cache, std::filesystem::path(g_get_user_cache_dir()));

    const std::filesystem::path worker = worker_beside_executable();
    EXPECT_EQ(worker.filename(), "gorvane");
    EXPECT_EQ(worker.parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

TEST(DesktopServices, LinkWithoutAHandlerAnswersLaterWithTheSystemsText) {
    const char* link = "orbelune-no-such-scheme:x";
    GError* error = nullptr;
    ASSERT_FALSE(g_app_info_launch_default_for_uri(link, nullptr, &error));
    const std::string system_text = error->message;
    g_clear_error(&error);

    std::optional<ServiceResult> answer;
    open_with_default_handler(link, [&](ServiceResult result) { answer = std::move(result); });
    EXPECT_FALSE(answer) << "answered before returning";
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }, std::chrono::seconds(10)));
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), system_text);
}

// A file manager in this very process on a private session bus, answering ShowItems only after
// a while from the main loop: a reveal that held the loop would never see its answer in time.
struct SlowFileManager {
    std::vector<std::string> shown;
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<SlowFileManager*>(data);
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri))
            self->shown.push_back(std::string(method) + " " + uri);
        g_variant_iter_free(uris);
        g_timeout_add(
            300,
            [](gpointer call) -> gboolean {
                g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(call),
                                                      nullptr);
                return G_SOURCE_REMOVE;
            },
            invocation);
    }
};

TEST(DesktopServices, RevealLeavesTheMainLoopRunningWhileTheFileManagerAnswers) {
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    GError* error = nullptr;
    GDBusConnection* server = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(server) << error->message;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable kVtable = {SlowFileManager::on_call, nullptr, nullptr, {}};
    SlowFileManager file_manager;
    const guint object = g_dbus_connection_register_object(server, "/org/freedesktop/FileManager1",
                                                           node->interfaces[0], &kVtable,
                                                           &file_manager, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        server, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_TRUE(owned);
    g_variant_unref(owned);

    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("orb reveal " + std::to_string(getpid()) + ".jpg");
    std::optional<ServiceResult> answer;
    show_in_file_manager(file, [&](ServiceResult result) { answer = std::move(result); });
    EXPECT_FALSE(answer) << "answered before returning";
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }, std::chrono::seconds(4)))
        << "the file manager's answer never came through";
    EXPECT_TRUE(*answer) << answer->error();
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    EXPECT_EQ(file_manager.shown, std::vector<std::string>{std::string("ShowItems ") + uri});
    g_free(uri);

    g_dbus_connection_unregister_object(server, object);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(server, nullptr, nullptr);
    g_object_unref(server);
    g_test_dbus_down(bus);
    g_object_unref(bus);
}

} // namespace
