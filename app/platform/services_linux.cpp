#include "platform/services.h"

#include <gio/gio.h>

namespace {

constexpr int kDbusTimeoutMs = 5000;

std::string take_message(GError*& error, std::string_view fallback) {
    std::string text = error ? error->message : std::string(fallback);
    g_clear_error(&error);
    return text;
}

// org.freedesktop.FileManager1.ShowItems with one file URI.
std::expected<void, std::string> show_items(const std::string& uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return std::unexpected(take_message(error, "no session bus"));
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (!result) return std::unexpected(take_message(error, "ShowItems failed"));
    g_variant_unref(result);
    return {};
}

std::expected<std::string, std::string> file_uri(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
    if (!uri) return std::unexpected(take_message(error, "not a file name"));
    std::string text = uri;
    g_free(uri);
    return text;
}

} // namespace

std::expected<void, std::string> open_with_default_handler(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return std::unexpected(take_message(error, "no handler for " + uri));
    return {};
}

std::expected<void, std::string> show_in_file_manager(const std::filesystem::path& file) {
    auto uri = file_uri(file);
    if (!uri) return std::unexpected(uri.error());
    if (show_items(*uri)) return {};
    auto folder = file_uri(std::filesystem::absolute(file).parent_path());
    if (!folder) return std::unexpected(folder.error());
    return open_with_default_handler(*folder);
}

std::expected<std::filesystem::path, std::string> app_cache_dir() {
    const gchar* base = g_get_user_cache_dir();
    if (!base || !*base) return std::unexpected(std::string("unknown path"));
    return std::filesystem::path(base) / kAppIdentifier;
}

std::filesystem::path worker_beside_executable() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !self.has_parent_path()) return {};
    return self.parent_path() / "gorvane";
}

AppServices
desktop_services(std::function<void(std::string_view event, std::string payload_json)> emit_event) {
    AppServices services;
    services.emit_event = std::move(emit_event);
    services.open_uri = open_with_default_handler;
    services.reveal_file = show_in_file_manager;
    services.cache_dir = app_cache_dir;
    services.worker_path = worker_beside_executable();
    return services;
}
