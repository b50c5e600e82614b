#include "platform/services.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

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

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The folder the fallback opens with the default handler, written down: the default handler for
// folders is a script that logs what it was given, in XDG folders of this program's own. They are
// set before main, as GLib reads them once for the life of the process.
struct FolderOpener {
    fs::path root;
    fs::path log;
    fs::path entry; // the desktop entry that makes the script the default handler for folders

    FolderOpener() {
        char pattern[] = "/tmp/orb_services_XXXXXX";
        if (!mkdtemp(pattern)) return;
        root = pattern;
        log = root / "opened.log";
        const fs::path script = root / "open_folder.sh";
        std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << log.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        fs::create_directories(root / "data" / "applications");
        entry = root / "data" / "applications" / "orb-folder-opener.desktop";
        std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Folder opener\nExec="
                             << script.string() << " %u\nMimeType=inode/directory;\n";
        fs::create_directories(root / "config");
        std::ofstream(root / "config" / "mimeapps.list")
            << "[Default Applications]\ninode/directory=orb-folder-opener.desktop\n";
        for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS"})
            setenv(name, (root / "data").c_str(), 1);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
            setenv(name, (root / "config").c_str(), 1);
    }
    ~FolderOpener() {
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }
    std::vector<std::string> opened() const { return lines_of(log); }
    void forget() const {
        std::error_code ignored;
        fs::remove(log, ignored);
    }
};
const FolderOpener kFolderOpener;

bool folders_have_a_handler() {
    GAppInfo* handler = g_app_info_get_default_for_type("inode/directory", FALSE);
    if (handler) g_object_unref(handler);
    return handler != nullptr;
}

// While it lives, no program opens folders: the opener's entry is set aside. GIO watches the
// folders it read the entry from and forgets it soon after; both ways are waited for.
struct NoFolderHandler {
    fs::path aside = kFolderOpener.root / "set-aside.desktop";
    bool gone = false;

    NoFolderHandler() {
        fs::rename(kFolderOpener.entry, aside);
        gone = spin_until([] { return !folders_have_a_handler(); }, std::chrono::seconds(10));
    }
    ~NoFolderHandler() {
        fs::rename(aside, kFolderOpener.entry);
        EXPECT_TRUE(spin_until(folders_have_a_handler, std::chrono::seconds(10)))
            << "the folder opener did not come back";
    }
};

// A private session bus for one test, with folders of services it can start.
struct PrivateBus {
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);

    explicit PrivateBus(const std::vector<fs::path>& service_dirs = {}) {
        for (const fs::path& dir : service_dirs)
            g_test_dbus_add_service_dir(bus, dir.c_str());
        g_test_dbus_up(bus);
    }
    ~PrivateBus() {
        g_test_dbus_down(bus);
        g_object_unref(bus);
    }
};

// GLib forks a watcher for its test buses when the first one comes up, and does not exec: the copy
// of a process whose other threads held a lock at that moment (the sanitizer's allocator, GLib's
// own) hangs when it ends, and keeps the test's output open. So the first bus comes up before
// main, while this process has no other thread.
const bool kBusWatcherStarted = [] {
    const PrivateBus first;
    return true;
}();

struct RevealCall {
    fs::path file = fs::temp_directory_path() / ("orb reveal " + std::to_string(getpid()) + ".jpg");
    std::string uri;
    std::optional<ServiceResult> answer;

    RevealCall() {
        kFolderOpener.forget(); // what earlier reveals opened
        gchar* text = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        uri = text;
        g_free(text);
    }
    // Starts the reveal; `at_answer` runs when it answers.
    void start(std::function<void()> at_answer = {}) {
        show_in_file_manager(file, [this, at_answer](ServiceResult result) {
            answer = std::move(result);
            if (at_answer) at_answer();
        });
        EXPECT_FALSE(answer) << "answered before returning";
    }
};

// A file manager in this very process, on the private bus, answering ShowItems only after a
// while, and with an error of its own: the reveal neither waits for that answer nor holds the
// main loop meanwhile, and leaves a running file manager's errors to it.
struct SlowFileManager {
    std::vector<std::string> shown;
    bool answered = false;
    GDBusMethodInvocation* call = nullptr;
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
        self->call = invocation;
        g_timeout_add(
            300,
            [](gpointer file_manager) -> gboolean {
                auto* fm = static_cast<SlowFileManager*>(file_manager);
                g_dbus_method_invocation_return_dbus_error(
                    fm->call, "org.freedesktop.DBus.Error.Failed", "The file cannot be shown");
                fm->answered = true;
                return G_SOURCE_REMOVE;
            },
            self);
    }
};

TEST(DesktopServices, RevealAsksTheRunningFileManagerWithoutWaitingForItsAnswer) {
    PrivateBus bus;
    GError* error = nullptr;
    GDBusConnection* server = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus.bus),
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

    RevealCall reveal;
    bool shown_at_answer = true;
    reveal.start([&] { shown_at_answer = !file_manager.shown.empty(); });
    ASSERT_TRUE(spin_until([&] { return reveal.answer && !file_manager.shown.empty(); },
                           std::chrono::seconds(10)))
        << "no answer, or the file manager was never asked";
    EXPECT_TRUE(*reveal.answer) << reveal.answer->error();
    EXPECT_FALSE(shown_at_answer) << "the reveal waited for the file manager";
    EXPECT_EQ(file_manager.shown, std::vector<std::string>{"ShowItems " + reveal.uri});
    ASSERT_TRUE(spin_until([&] { return file_manager.answered; }, std::chrono::seconds(10)));
    // A folder opened on that error would show within this second.
    EXPECT_FALSE(
        spin_until([&] { return !kFolderOpener.opened().empty(); }, std::chrono::seconds(1)))
        << "the folder opened beside a running file manager";

    g_dbus_connection_unregister_object(server, object);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(server, nullptr, nullptr);
    g_object_unref(server);
}

// A file manager the bus starts on demand. One that claims its name at once shows the file and
// the reveal succeeds. One that takes 6 s (longer than the reveal waits, and than any time-out of
// a call that waited for it) still gets the file: the reveal has succeeded long before, and opens
// no folder instead.
TEST(DesktopServices, RevealSucceedsWhileTheBusStartsTheFileManager) {
    // The stand-in is a Python program on PyGObject: without it the test cannot run, which is
    // an error under CI (CI=true) and a skip with its reason elsewhere.
    if (std::system("/usr/bin/python3 -c 'import gi' > /dev/null 2>&1") != 0) {
        const char* ci = std::getenv("CI");
        if (ci && std::string_view(ci) == "true") FAIL() << "/usr/bin/python3 without PyGObject";
        GTEST_SKIP() << "needs /usr/bin/python3 with PyGObject (Debian package python3-gi)";
    }
    struct Case {
        const char* what;
        const char* options;
        bool slow;
    };
    const Case kCases[] = {
        {"claims its name at once", "", false},
        {"claims its name after 6 s", " --claim-after 6", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = kFolderOpener.root / (c.slow ? "slow" : "quick");
        fs::create_directories(dir / "services");
        const fs::path shown_log = dir / "shown.log";
        fs::remove(shown_log); // from an earlier run in this process
        std::ofstream(dir / "services" / "org.freedesktop.FileManager1.service")
            << "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=/usr/bin/python3 "
            << FAKE_FILE_MANAGER << " " << shown_log.string() << c.options << "\n";
        PrivateBus bus({dir / "services"});

        RevealCall reveal;
        bool shown_at_answer = true;
        reveal.start([&] { shown_at_answer = fs::exists(shown_log); });
        ASSERT_TRUE(spin_until([&] { return reveal.answer.has_value(); }, std::chrono::seconds(4)));
        EXPECT_TRUE(*reveal.answer) << reveal.answer->error();
        if (c.slow) {
            EXPECT_FALSE(shown_at_answer);
        }
        ASSERT_TRUE(
            spin_until([&] { return !lines_of(shown_log).empty(); }, std::chrono::seconds(60)))
            << "the file manager never got the call";
        EXPECT_EQ(lines_of(shown_log), std::vector<std::string>{"ShowItems " + reveal.uri});
        EXPECT_EQ(kFolderOpener.opened(), std::vector<std::string>{});
    }
}

// File managers the bus is to start but cannot, as where the program was removed and its service
// file left, or where it ends or crashes at start: the bus answers the call with its spawn error
// at once.
struct BrokenFileManager {
    const char* what;
    const char* program;
};
constexpr BrokenFileManager kBrokenFileManagers[] = {
    {"program removed", "/nonexistent/orb-file-manager"},
    {"program ends at once with a failure", "/bin/false"},
    {"program crashes at start", "/bin/sh -c 'kill -SEGV $$'"},
};

// A folder of services that names the broken program as the file manager.
fs::path broken_file_manager_services(const BrokenFileManager& broken) {
    const fs::path services = kFolderOpener.root / "broken";
    fs::create_directories(services);
    std::ofstream(services / "org.freedesktop.FileManager1.service")
        << "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=" << broken.program << "\n";
    return services;
}

// The folder opens as where there is no file manager at all.
TEST(DesktopServices, RevealOpensTheFolderWhenTheBusCannotStartTheFileManager) {
    for (const BrokenFileManager& c : kBrokenFileManagers) {
        SCOPED_TRACE(c.what);
        PrivateBus bus({broken_file_manager_services(c)});

        RevealCall reveal;
        reveal.start();
        ASSERT_TRUE(spin_until([&] { return reveal.answer && !kFolderOpener.opened().empty(); },
                               std::chrono::seconds(10)))
            << "no answer, or the folder never opened";
        EXPECT_TRUE(*reveal.answer) << reveal.answer->error();
        EXPECT_EQ(kFolderOpener.opened(), std::vector<std::string>{reveal.file.parent_path()});
    }
}

// Where no program opens folders either, the reveal fails with the same text as where there is no
// file manager at all, rather than succeed with nothing shown.
TEST(DesktopServices, RevealFailsAsWithoutAFileManagerWhenTheBusCannotStartOneNorOpenFolders) {
    const NoFolderHandler no_handler;
    ASSERT_TRUE(no_handler.gone) << "GIO still knows the folder opener";
    std::string without_file_manager;
    {
        PrivateBus bus;
        RevealCall reveal;
        reveal.start();
        ASSERT_TRUE(
            spin_until([&] { return reveal.answer.has_value(); }, std::chrono::seconds(10)));
        ASSERT_FALSE(*reveal.answer) << "a folder opened without a handler";
        without_file_manager = reveal.answer->error();
        EXPECT_NE(without_file_manager.find("inode/directory"), std::string::npos)
            << without_file_manager;
    }
    for (const BrokenFileManager& c : kBrokenFileManagers) {
        SCOPED_TRACE(c.what);
        PrivateBus bus({broken_file_manager_services(c)});

        RevealCall reveal;
        reveal.start();
        ASSERT_TRUE(
            spin_until([&] { return reveal.answer.has_value(); }, std::chrono::seconds(10)));
        ASSERT_FALSE(*reveal.answer) << "a reveal that showed nothing answered success";
        EXPECT_EQ(reveal.answer->error(), without_file_manager);
    }
}

TEST(DesktopServices, RevealWithoutAFileManagerOpensTheFolder) {
    PrivateBus bus;
    RevealCall reveal;
    reveal.start();
    ASSERT_TRUE(spin_until([&] { return reveal.answer && !kFolderOpener.opened().empty(); },
                           std::chrono::seconds(10)));
    EXPECT_TRUE(*reveal.answer) << reveal.answer->error();
    // The opener takes paths; GIO hands a local folder over as one.
    EXPECT_EQ(kFolderOpener.opened(), std::vector<std::string>{reveal.file.parent_path()});
}

} // namespace
