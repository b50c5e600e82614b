#include "platform/services.h"

#include <memory>
#include <utility>

#include <gio/gio.h>

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
// For questions to the bus itself, which answers at once.
constexpr int kBusTimeoutMs = 5000;
// Longer than a session bus waits for a service it starts (120 s by default), after which the bus
// answers the call itself.
constexpr int kFileManagerPatienceMs = 150000;
// How long the reveal waits for the bus to start a file manager before answering: a bus that
// cannot start one says so within a second, and the folder's own answer is then the reveal's.
// Past this the file manager is taken as slow rather than broken.
constexpr guint kFileManagerStartWaitMs = 2000;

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
    ServiceDone done;               // empty once the reveal has answered
    GDBusConnection* bus = nullptr; // one reference of our own, once the bus is known
    GSource* start_wait = nullptr;  // while the reveal waits for the bus to start a file manager

    ~RevealJob() {
        end_start_wait();
        if (bus) g_object_unref(bus);
    }
    void end_start_wait() {
        if (!start_wait) return;
        g_source_destroy(start_wait);
        g_source_unref(start_wait);
        start_wait = nullptr;
    }
};

void open_folder_instead(std::unique_ptr<RevealJob> job) {
    open_with_default_handler(job->folder_uri, std::move(job->done));
}

// The errors the bus answers a call with in place of a file manager it could not start: none is
// known (ServiceUnknown; NameHasNoOwner from dbus-broker), or its program would not run or ended
// before taking the name (Spawn.*). A running file manager's own errors are not among them: it
// has the request, and may have shown a window already. Nor is the bus's time-out for one slow to
// start: a folder opening minutes after the click would only surprise.
bool file_manager_not_started(const GError* error) {
    gchar* name = g_dbus_error_get_remote_error(error);
    const std::string_view text = name ? name : "";
    const bool not_started = text == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                             text == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
                             text.starts_with("org.freedesktop.DBus.Error.Spawn.");
    g_free(name);
    return not_started;
}

void on_show_items_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
    GError* error = nullptr;
    if (GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error))
        g_variant_unref(answer);
    const bool not_started = error && file_manager_not_started(error);
    g_clear_error(&error);
    job->end_start_wait();
    ServiceDone done = std::exchange(job->done, nullptr);
    if (!not_started) {
        if (done) done({});
        return;
    }
    // Within the wait the folder's answer is the reveal's; after it, the reveal has answered
    // already and showing the folder is all that is left to do.
    if (!done) done = [](ServiceResult) {};
    open_with_default_handler(job->folder_uri, std::move(done));
}

gboolean on_file_manager_start_wait_over(gpointer data) {
    auto* job = static_cast<RevealJob*>(data);
    job->end_start_wait();
    std::exchange(job->done, nullptr)({});
    return G_SOURCE_REMOVE;
}

// org.freedesktop.FileManager1.ShowItems with one file URI. A running file manager has the
// request once the call is on its way, and the reveal has succeeded. One that the bus is to start
// gets the request when it is up, however long that takes; the reveal waits a short while for the
// bus to report that it could not start it, and answers success after that. The call's answer
// matters only in that case, and awaiting it keeps this connection to the bus open meanwhile, as
// the bus drops a queued call whose sender has gone.
void send_show_items(std::unique_ptr<RevealJob> job, bool to_be_started) {
    if (g_dbus_connection_is_closed(job->bus)) return open_folder_instead(std::move(job));
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", job->file_uri.c_str());
    ServiceDone done;
    if (to_be_started) {
        // The call's answer always comes, and ends the wait before the job is freed.
        job->start_wait = g_timeout_source_new(kFileManagerStartWaitMs);
        g_source_set_callback(job->start_wait, on_file_manager_start_wait_over, job.get(), nullptr);
        g_source_attach(job->start_wait, g_main_context_get_thread_default());
    } else {
        done = std::exchange(job->done, nullptr);
    }
    GDBusConnection* connection = job->bus;
    g_dbus_connection_call(connection, kFileManagerName, "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kFileManagerPatienceMs, nullptr, on_show_items_answer, job.release());
    if (done) done({});
}

// The bus's own answer to one question about the file manager's name, or nullptr.
GVariant* bus_answer(GObject* bus, GAsyncResult* result) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    g_clear_error(&error);
    return answer;
}

void on_activatable_names(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
    GVariant* answer = bus_answer(bus, result);
    if (!answer) return open_folder_instead(std::move(job));
    GVariantIter* names = nullptr;
    g_variant_get(answer, "(as)", &names);
    bool activatable = false;
    const gchar* name = nullptr;
    while (!activatable && g_variant_iter_next(names, "&s", &name))
        activatable = g_strcmp0(name, kFileManagerName) == 0;
    g_variant_iter_free(names);
    g_variant_unref(answer);
    if (!activatable) return open_folder_instead(std::move(job));
    send_show_items(std::move(job), true);
}

void on_name_has_owner(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
    GVariant* answer = bus_answer(bus, result);
    if (!answer) return open_folder_instead(std::move(job));
    gboolean owned = FALSE;
    g_variant_get(answer, "(b)", &owned);
    g_variant_unref(answer);
    if (owned) return send_show_items(std::move(job), false);
    // No file manager runs; the bus may still know how to start one.
    GDBusConnection* connection = job->bus;
    g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr,
                           on_activatable_names, job.release());
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
    GError* error = nullptr;
    job->bus = g_bus_get_finish(result, &error);
    g_clear_error(&error);
    if (!job->bus) return open_folder_instead(std::move(job));
    GDBusConnection* connection = job->bus;
    g_dbus_connection_call(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kFileManagerName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, on_name_has_owner, job.release());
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
