#include "platform/services.h"

#include <memory>

#include <gio/gio.h>

namespace {

constexpr int kDbusTimeoutMs = 5000;

std::string take_message(GError*& error, std::string_view fallback) {
    std::string text = error ? error->message : std::string(fallback);
    g_clear_error(&error);
    return text;
}

std::expected<std::string, std::string> file_uri(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
    if (!uri) return std::unexpected(take_message(error, "not a file name"));
    std::string text = uri;
    g_free(uri);
    return text;
}

// GLib's asynchronous calls carry one pointer; this holds what a step needs after it.
struct RevealJob {
    std::string file_uri;
    std::string folder_uri;
    ServiceDone done;
};

void open_folder_instead(std::unique_ptr<RevealJob> job) {
    open_with_default_handler(job->folder_uri, std::move(job->done));
}

// org.freedesktop.FileManager1.ShowItems with one file URI; any failure on the way falls back
// to opening the folder.
void on_show_items_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    g_clear_error(&error);
    if (!answer) return open_folder_instead(std::move(job));
    g_variant_unref(answer);
    job->done({});
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    g_clear_error(&error);
    if (!bus) return open_folder_instead(std::move(job));
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", job->file_uri.c_str());
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kDbusTimeoutMs, nullptr, on_show_items_answer, job.release());
    g_object_unref(bus); // the pending call holds its own reference
}

} // namespace

void open_with_default_handler(const std::string& uri, ServiceDone done) {
    struct LinkJob {
        std::string uri;
        ServiceDone done;
    };
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<LinkJob> job(static_cast<LinkJob*>(data));
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri_finish(result, &error))
                return job->done(
                    std::unexpected(take_message(error, "no handler for " + job->uri)));
            job->done({});
        },
        new LinkJob{uri, std::move(done)});
}

void show_in_file_manager(const std::filesystem::path& file, ServiceDone done) {
    auto uri = file_uri(file);
    if (!uri) return done(std::unexpected(uri.error()));
    auto folder = file_uri(std::filesystem::absolute(file).parent_path());
    if (!folder) return done(std::unexpected(folder.error()));
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus,
              new RevealJob{std::move(*uri), std::move(*folder), std::move(done)});
}

std::expected<std::filesystem::path, std::string> user_cache_dir() {
    const gchar* base = g_get_user_cache_dir();
    if (!base || !*base) return std::unexpected(std::string("unknown path"));
    return std::filesystem::path(base);
}

std::filesystem::path worker_beside_executable() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !self.has_parent_path()) return {};
    return self.parent_path() / "gorvane";
}
