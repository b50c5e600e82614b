// The nine commands against a fake worker (testdata/fake_gorvane.py), on a GLib main loop
// without a display. Each case asserts the reply or error text, the page events in order and the
// job table afterwards.

#include "core/page_commands.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/maker_pages.h"
#include "core/worker_codec.h"
#include "core/worker_run.h"
#include "protocol/argument_reader.h"
#include "protocol/base64.h"
#include "protocol/request_decode.h"

namespace fs = std::filesystem;

namespace {

// Runs page commands through invoke_handler against a core built from recording callbacks, then
// compares replies, events and tables with fixed texts. Harness owns that core and a temporary
// folder; the worker it starts is told through environment variables where to log its argv,
// request and niceness, and recorded() reads those logs back. Replies, worker output and job ends
// arrive on the default GLib context, so a test makes progress only while it spins that context.
// Previews and exports need a pair id, so inspect comes first. Scenarios reach the fake worker
// through the environment for capabilities and through the file paths for pairs.
const std::string kSettings =
    R"({"presetId":"balanced","presetVersion":1,"renderProfileId":"natural","outputWidth":256,)"
    R"("fovDegrees":190,"seamFeatherDegrees":4,)"
    R"("up":{"centerX":0,"centerY":0,"radiusScale":1,"yawDegrees":0,"rollDegrees":0},)"
    R"("down":{"centerX":0,"centerY":0,"radiusScale":1,"yawDegrees":180,"rollDegrees":0},)"
    R"("sphere":{"yawDegrees":0,"pitchDegrees":0,"rollDegrees":0},"autoAlign":true,)"
    R"("exposureMatch":true,"multibandLevels":4})";

// One call of emit_event as the page would receive it; the payload is kept as raw JSON text, so
// tests compare it character by character.
struct PageEvent {
    std::string name;
    std::string payload;
};

// Spins the default main context until `done` or the time-out; false on time-out.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The steady clock keeps the deadline unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A ticking source keeps blocking iterations short.
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    // The blocking iteration sleeps until some source fires. With the 20 ms tick the condition and
    // the deadline are looked at about fifty times a second; without it, a quiet context would
    // block past the time-out.
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    // The tick must go before returning, or each call would leave one more timer on the shared
    // default context.
    g_source_remove(tick);
    // The condition is evaluated once more, so one that became true in the iteration that crossed
    // the deadline still counts. A condition that stays false turns this function into a fixed
    // wait that keeps the loop running.
    return done();
}

// Reads the whole file as text. A file that cannot be opened gives an empty string, not an
// exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Queues the answer as an idle source, so `done` runs from a later pass of the main loop and not
// inside the service call. The heap object carries both values across that gap.
void answer_later(AppServices::Done done, std::expected<void, std::string> result) {
    struct Answer {
        AppServices::Done done;
        std::expected<void, std::string> result;
    };
    g_idle_add(
        [](gpointer data) -> gboolean {
            // Takes back ownership from the raw pointer, so the answer is freed even if `done`
            // throws. Returning G_SOURCE_REMOVE keeps the source from firing again with a freed
            // pointer.
            std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
            answer->done(std::move(answer->result));
            return G_SOURCE_REMOVE;
        },
        new Answer{std::move(done), std::move(result)});
}

// What one worker start left in the log folder. Fields missing from the log keep their defaults:
// an empty argv, an empty action and niceness 0.
struct Recorded {
    std::vector<std::string> argv;
    std::string action;
    int64_t niceness = 0; // the worker's nice value as it started
};

// Gives each test its own folder, worker path and core. The service callbacks capture `this`, so
// the harness must neither move nor die before its core; core_ is the last member and is therefore
// destroyed first, while the vectors the callbacks fill still exist.
class Harness {
  public:
    Harness() {
        // The random id keeps harnesses apart, whether they follow each other in one process or
        // run in several.
        root_ = fs::temp_directory_path() / ("orb_core_" + format_uuid(random_uuid_v4()));
        fs::create_directories(log_dir());
        worker_ = FAKE_GORVANE;
        // Environment variables belong to the process and are inherited by the workers, so two
        // harnesses alive at once would share the later one's log folder.
        setenv("FAKE_GORVANE_LOG", log_dir().c_str(), 1);
        // Resets the scenario that an earlier case may have set, since the variable outlives the
        // harness that changed it.
        setenv("FAKE_GORVANE_SCENARIO", "ok", 1);
        core_ = std::make_unique<CoreHolder>(make_app_core(services()));
    }
    ~Harness() {
        // Running jobs are shut down before their folder is deleted. Tests that already shut the
        // core down reach this a second time, so the shutdown has to bear being repeated.
        shutdown_app_core(core());
        std::error_code ignored;
        // The error_code overload is needed because a destructor must not throw; a folder that
        // cannot be removed is simply left behind.
        fs::remove_all(root_, ignored);
    }

    // Builds the callbacks the core works through. Flags such as throw_on_emit and
    // cache_dir_override are read when a callback runs, so they can change under a living core,
    // while worker_path is taken from worker_ here and changes only with a new core.
    AppServices services() {
        AppServices s;
        s.emit_event = [this](std::string_view name, std::string payload) {
            if (throw_on_emit) throw std::runtime_error("the page went away");
            events.push_back({std::string(name), std::move(payload)});
        };
        // The desktop services answer from the main loop, as the real ones do.
        s.open_uri = [this](const std::string& uri, AppServices::Done done) {
            // The address is recorded before the outcome is chosen, so a mailto link that gets an
            // error still counts as opened.
            opened.push_back(uri);
            if (uri.starts_with("mailto:"))
                return answer_later(std::move(done),
                                    std::unexpected(std::string("no mail handler")));
            answer_later(std::move(done), {});
        };
        s.reveal_file = [this](const fs::path& file, AppServices::Done done) {
            revealed.push_back(file);
            answer_later(std::move(done), {});
        };
        s.cache_dir = [this]() -> std::expected<fs::path, std::string> {
            if (cache_dir_override) return *cache_dir_override;
            return root_ / "cache" / "app.orbelune.stitcher";
        };
        s.worker_path = worker_;
        return s;
    }

    // Replaces the core with one that starts the given worker. Pairs inspected before belong to
    // the old core, so inspect again afterwards; the recorded events stay, as they live in the
    // harness.
    void use_worker(const fs::path& worker) {
        worker_ = worker;
        core_ = std::make_unique<CoreHolder>(make_app_core(services()));
    }

    AppCore& core() { return *core_->get(); }
    fs::path log_dir() const { return root_ / "log"; }
    fs::path root() const { return root_; }

    // Invokes a command and waits for its reply.
    CommandReply call(std::string_view command, std::string_view args = "{}") {
        std::optional<CommandReply> reply;
        int replies = 0;
        // The handler may answer at once or from a later loop pass; the callback copes with both
        // because it only stores the reply and counts it.
        invoke_handler(core(), command, args, [&](CommandReply r) {
            ++replies;
            reply = std::move(r);
        });
        EXPECT_TRUE(spin_until([&] { return reply.has_value(); }, std::chrono::seconds(20)))
            << command;
        // Catches a command that has answered twice by now; the optional alone would hide that by
        // keeping the last reply.
        EXPECT_EQ(replies, 1);
        // After a time-out the caller gets a failed reply with a telling text, so its own
        // assertions fail instead of an empty optional being read.
        return reply.value_or(CommandReply{false, "<no reply>"});
    }

    // Has a pair inspected and returns its id, or an empty string if the command failed. The paths
    // are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
    std::string inspect(std::string_view up, std::string_view down) {
        const CommandReply r =
            call("inspect_pair", R"({"upPath":")" + std::string(up) + R"(","downPath":")" +
                                     std::string(down) + "\"}");
        EXPECT_TRUE(r.ok) << r.text;
        // The offset 9 skips the six letters of pairId and the three characters \":\" after them;
        // the 36 characters that follow are a UUID in its hyphenated form.
        return r.ok ? r.text.substr(r.text.find("pairId") + 9, 36) : "";
    }

    // Parses one JSON log file per worker start. Directory iteration has no defined order, so
    // tests match records by action, or clear the log and take the front of a single record.
    std::vector<Recorded> recorded() const {
        std::vector<Recorded> out;
        for (const auto& entry : fs::directory_iterator(log_dir())) {
            auto value = parse_argument_text(read_file(entry.path()));
            EXPECT_TRUE(value);
            Recorded r;
            for (const JsonMember& m : value->members()) {
                if (m.key() == "argv")
                    for (const JsonValue& a : m.value.items())
                        r.argv.push_back(std::string(a.as_string()));
                if (m.key() == "request")
                    for (const JsonMember& field : m.value.members())
                        if (field.key() == "action") r.action = field.value.as_string();
                // JSON integers are held as signed or unsigned here, so the kind decides which
                // accessor is used; a negative niceness such as -5 would not fit the unsigned one.
                if (m.key() == "niceness")
                    r.niceness = m.value.kind() == JsonValue::Kind::Signed
                                     ? m.value.as_signed()
                                     : static_cast<int64_t>(m.value.as_unsigned());
            }
            out.push_back(r);
        }
        return out;
    }
    // Forgets the starts so far, so that what recorded() returns next belongs to the commands
    // called afterwards.
    void clear_log() {
        for (const auto& entry : fs::directory_iterator(log_dir()))
            fs::remove(entry.path());
    }

    // Counts running jobs under the table's lock. Many tests spin until this is 0 and then check
    // events at once, so an export must send its last event no later than the loop pass in which
    // it leaves the table.
    size_t job_count() {
        return *app_state(core()).jobs.with([](auto& jobs) { return jobs.size(); });
    }
    // Dereferences what the lock hands back, so it must not be called once the pairs lock is
    // poisoned.
    size_t pair_count() {
        return *app_state(core()).pairs.with([](auto& pairs) { return pairs.size(); });
    }

    std::vector<PageEvent> events;
    std::vector<std::string> opened;
    std::vector<fs::path> revealed;
    // Makes emit_event throw before anything is recorded, so `events` gains nothing while this is
    // set.
    bool throw_on_emit = false;
    // When set, replaces the cache folder under root_; previews are written below whichever of the
    // two applies.
    std::optional<fs::path> cache_dir_override;

  private:
    using CoreHolder = std::unique_ptr<AppCore, void (*)(AppCore*)>;
    fs::path root_;
    fs::path worker_;
    std::unique_ptr<CoreHolder> core_;
};

std::vector<std::string> names(const std::vector<PageEvent>& events) {
    std::vector<std::string> out;
    for (const PageEvent& e : events)
        out.push_back(e.name);
    return out;
}

// Builds the arguments of render_preview. The settings go in as a JSON object, not as quoted text,
// which one of the refusal cases relies on being an error.
std::string preview_args(const std::string& pair_id, bool defer = true) {
    return R"({"pairId":")" + pair_id + R"(","settings":)" + kSettings +
           R"(,"deferDisplayRender":)" + (defer ? "true" : "false") + "}";
}

// Builds the arguments of start_export. The destination is pasted in as it stands, so a caller
// must already have escaped it for JSON.
std::string export_args(const std::string& pair_id,
                        const std::string& destination = "/out/pano.jpg") {
    return R"({"pairId":")" + pair_id + R"(","settings":)" + kSettings +
           R"(,"export":{"destination":")" + destination +
           R"(","format":"jpg","jpegQuality":90,"embedMetadata":true,"tiffProfile":"srgb"}})";
}

// Decodes the worker's real command line to prove that a request survives the trip. The path with
// an accented letter and a space shows that UTF-8 passes through base64 and argv unchanged and
// that no shell splits it.
TEST(PageCommands, ExactArgvAndBase64) {
    Harness h;
    const std::string pair = h.inspect("/in/caf\xC3\xA9 UP.jpg", "/in/ok");
    // A single start must be logged, which is also what makes front() well defined below.
    ASSERT_EQ(h.recorded().size(), 1u);
    const Recorded r = h.recorded().front();
    ASSERT_EQ(r.argv.size(), 3u);
    EXPECT_EQ(r.argv[0], FAKE_GORVANE);
    EXPECT_EQ(r.argv[1], "--request-base64");
    auto bytes = decode_base64(r.argv[2]);
    ASSERT_TRUE(bytes);
    auto request = deserialize_worker_request(std::span<const uint8_t>(*bytes));
    ASSERT_TRUE(request);
    const auto& inspect = std::get<InspectPairRequest>(*request);
    EXPECT_EQ(inspect.protocol_version, 3);
    EXPECT_EQ(inspect.up_path, "/in/caf\xC3\xA9 UP.jpg");
    EXPECT_EQ(inspect.down_path, "/in/ok");
    EXPECT_EQ(encode_worker_request(*request), r.argv[2]); // the very bytes the app writes

    // Without this the inspection's record would remain and front() could return either of the
    // two.
    h.clear_log();
    const CommandReply preview = h.call("render_preview", preview_args(pair, false));
    ASSERT_TRUE(preview.ok) << preview.text;
    const Recorded p = h.recorded().front();
    // The decoded bytes are a temporary that lives to the end of this statement, so the span over
    // them is valid for this call and no longer.
    auto preview_request =
        deserialize_worker_request(std::span<const uint8_t>(*decode_base64(p.argv[2])));
    ASSERT_TRUE(preview_request);
    const auto& rp = std::get<RenderPreviewRequest>(*preview_request);
    // The app picks the preview's destination itself: the cache folder, then previews, then the
    // pair id as the file name. Another preview of the same pair therefore has the same
    // destination.
    EXPECT_EQ(rp.destination,
              (h.root() / "cache/app.orbelune.stitcher/previews" / (pair + ".jpg")).native());
    EXPECT_FALSE(rp.defer_display_render);
    EXPECT_NE(rp.request_id, rp.job_id);
    EXPECT_EQ(rp.settings.color.version, 2); // absent colour: neutral
}

// An export keeps every core busy for minutes: its worker runs nicer than the app, so the window
// keeps its share. The workers the user waits on (inspection, previews) keep the app's priority.
TEST(PageCommands, ExportWorkersRunNicerThanTheApp) {
    Harness h;
    const std::string pair = h.inspect("/in/ok", "/in/ok");
    ASSERT_TRUE(h.call("render_preview", preview_args(pair)).ok);
    ASSERT_TRUE(h.call("start_export", export_args(pair)).ok);
    // The export's reply comes while its worker may still be starting, so the log is read only
    // after the job has ended.
    ASSERT_TRUE(spin_until([&] { return h.job_count() == 0; }, std::chrono::seconds(20)));
    // Workers are compared with the priority this process really has, as the tests may themselves
    // run under nice.
    const int64_t app = getpriority(PRIO_PROCESS, 0);
    std::map<std::string, int64_t> niceness;
    for (const Recorded& r : h.recorded())
        niceness[r.action] = r.niceness;
    // Comparing whole maps also fails on a missing or unexpected action. The sum is capped at 19,
    // the highest nice value Linux allows: with the app already at 19, the export worker stays at
    // 19.
    EXPECT_EQ(niceness, (std::map<std::string, int64_t>{
                            {"inspect_pair", app},
                            {"render_preview", app},
                            {"start_export", std::min<int64_t>(19, app + kExportWorkerNiceness)}}));
}

// One row of the scenario table: which command runs against which worker behaviour, and what the
// page must see of it.
struct RunCase {
    const char* name;
    const char* command;
    const char* scenario;
    bool ok;
    // Errors are compared in full, including the trailing line feeds of standard error, while a
    // good reply only has to contain this text.
    std::string expected; // the error text, or a text the reply contains
    // The exact event names in order; an empty list means that no event may be sent.
    std::vector<std::string> events;
};

TEST(PageCommands, WorkerRunScenarios) {
    // The rows fix which source wins. A bad exit beats valid events (\"late fault\"), text on
    // standard error beats the description of the exit, and blank text counts as none. A preview
    // worker that ends badly relays no progress, while one that reports a failure itself keeps the
    // progress before it.
    const std::vector<RunCase> cases = {
        {"capabilities", "get_capabilities", "ok", true, R"("gpuBackend":"fake")", {}},
        {"CRLF and blank lines",
         "get_capabilities",
         "crlf",
         true,
         R"("maxOutputWidth":20000})",
         {}},
        {"garbage after the terminal event",
         "get_capabilities",
         "garbage-after",
         false,
         "expected ident at line 1 column 2",
         {}},
        {"exit 1 with stderr", "get_capabilities", "exit1-stderr", false, "boom\n\n", {}},
        // A worker that says nothing on standard error is named by how it ended.
        {"exit 1 without stderr",
         "get_capabilities",
         "exit1-silent",
         false,
         "The capabilities worker ended with exit code 1 without reporting a result",
         {}},
        {"exit 1 with blank stderr",
         "inspect_pair",
         "exit1-blank-stderr",
         false,
         "The inspection worker ended with exit code 1 without reporting a result",
         {}},
        {"valid events but exit 2",
         "get_capabilities",
         "valid-then-exit2",
         false,
         "late fault\n",
         {}},
        {"death by signal",
         "get_capabilities",
         "signal",
         false,
         "The capabilities worker was stopped by signal 9 (Killed) without reporting a result",
         {}},
        {"stderr with exit 0 is dropped",
         "get_capabilities",
         "stderr-exit0",
         true,
         R"("rawSupport":true)",
         {}},
        {"nothing", "get_capabilities", "nothing", false, "Worker returned no capabilities", {}},
        {"inspection", "inspect_pair", "ok", true, R"("recommendedWidth":128)", {}},
        {"inspection failed first",
         "inspect_pair",
         "failed-first",
         false,
         "Unsupported source format: x.bmp",
         {}},
        {"inspection answers nothing",
         "inspect_pair",
         "nothing",
         false,
         "Worker returned no pair information",
         {}},
        {"200 KiB event line", "inspect_pair", "big-line", true, "wwwwwwww", {}},
        {"preview",
         "render_preview",
         "ok",
         true,
         R"("renderProfileId":"natural")",
         {"job-progress", "job-progress"}},
        {"preview progress then failure",
         "render_preview",
         "progress-failed",
         false,
         "DNG decode failed: bad file",
         {"job-progress"}},
        {"preview progress only",
         "render_preview",
         "progress-only",
         false,
         "Worker returned no preview",
         {"job-progress", "job-progress"}},
        {"preview worker exits 1", "render_preview", "exit1-stderr", false, "boom\n\n", {}},
        {"preview worker killed after its progress",
         "render_preview",
         "killed-silently",
         false,
         "The preview worker was stopped by signal 9 (Killed) without reporting a result",
         {}},
        {"preview worker exits 3 after its progress",
         "render_preview",
         "die-silently",
         false,
         "The preview worker ended with exit code 3 without reporting a result",
         {}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::string args = "{}";
        const std::string command = c.command;
        // Capabilities take no paths, so the environment is the one way to pass the scenario; the
        // next harness sets it back to ok.
        if (command == "get_capabilities") setenv("FAKE_GORVANE_SCENARIO", c.scenario, 1);
        // An inspection case names its scenario in the down path. A preview case puts it in the up
        // path instead, because its pair must first pass an inspection that succeeds.
        if (command == "inspect_pair")
            args = std::string(R"({"upPath":"/in/u","downPath":"/in/)") + c.scenario + "\"}";
        if (command == "render_preview")
            args = preview_args(h.inspect(std::string("/in/") + c.scenario, "/in/ok"));
        // Taken after the setup, so the pair a preview case has just loaded is not mistaken for
        // one added by the command under test.
        const size_t pairs_before = h.pair_count();
        const CommandReply reply = h.call(command, args);
        EXPECT_EQ(reply.ok, c.ok) << reply.text.substr(0, 200);
        if (c.ok) {
            EXPECT_NE(reply.text.find(c.expected), std::string::npos) << reply.text.substr(0, 200);
        } else {
            EXPECT_EQ(reply.text, c.expected);
        }
        EXPECT_EQ(names(h.events), c.events);
        // A failed inspection must leave no pair behind, or the page could later select one it was
        // told is unusable.
        if (command == "inspect_pair") {
            EXPECT_EQ(h.pair_count(), pairs_before + (c.ok ? 1 : 0));
        }
        // Capabilities, inspections and previews must leave the job table empty, however they end.
        EXPECT_EQ(h.job_count(), 0u);
    }
}

// The ends a real process cannot be made to show: no status at all, and a signal beside text.
TEST(PageCommands, FailedRunTextOfEndsWithoutStatus) {
    // Left as constructed, with neither an exit code nor a signal, which gives the shortest of the
    // three texts.
    ProcessEvent no_status;
    ProcessEvent killed;
    killed.signal = 25;
    EXPECT_EQ(failed_run_text("The preview worker", no_status, ""),
              "The preview worker ended without reporting a result");
    // White space alone does not count as a message, so the signal is named; in the next check
    // real text replaces the description and is returned untouched, line feeds included.
    EXPECT_EQ(failed_run_text("The preview worker", killed, " \n"),
              "The preview worker was stopped by signal 25 (File size limit exceeded) without "
              "reporting a result");
    EXPECT_EQ(failed_run_text("The preview worker", killed, "out of space\n\n"),
              "out of space\n\n");
}

TEST(PageCommands, PreviewProgressPayloadsAreTheWorkersRecords) {
    Harness h;
    const std::string pair = h.inspect("/in/ok", "/in/ok");
    const CommandReply reply = h.call("render_preview", preview_args(pair));
    ASSERT_TRUE(reply.ok) << reply.text;
    ASSERT_EQ(h.events.size(), 2u);
    // The searched text starts with the quote that closes the job id, so this also proves that
    // stage follows jobId directly with no field between them.
    EXPECT_NE(h.events[0].payload.find(R"(","stage":"decode","progress":10,"message":"Decoding"})"),
              std::string::npos);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(h.events[0].payload.rfind(R"({"jobId":")", 0), 0u);
}

// Shares one harness over all cases, so the checks after the loop cover every refusal together.
// Several rows pair a bad argument with an unknown pair id and expect the argument's error, which
// fixes that arguments are checked before the pair is looked up.
TEST(PageCommands, RefusalsThatStartNoWorker) {
    Harness h;
    const std::string unknown = format_uuid(random_uuid_v4());
    struct Case {
        const char* name;
        const char* command;
        std::string args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unknown pair preview", "render_preview", preview_args(unknown),
         "The selected pair is no longer loaded"},
        {"unknown pair export", "start_export", export_args(unknown),
         "The selected pair is no longer loaded"},
        {"missing downPath", "inspect_pair", R"({"upPath":"/a"})",
         "invalid args `downPath` for command `inspect_pair`: command inspect_pair missing "
         "required key downPath"},
        {"upPath not text", "inspect_pair", R"({"upPath":1,"downPath":"/b"})",
         "invalid args `upPath` for command `inspect_pair`: invalid type: integer `1`, expected a "
         "string"},
        {"missing deferDisplayRender", "render_preview",
         R"({"pairId":")" + unknown + R"(","settings":)" + kSettings + "}",
         "invalid args `deferDisplayRender` for command `render_preview`: command render_preview "
         "missing required key deferDisplayRender"},
        {"bad settings", "render_preview",
         R"({"pairId":")" + unknown + R"(","settings":"x","deferDisplayRender":true})",
         "invalid args `settings` for command `render_preview`: invalid type: string \"x\", "
         "expected struct StitchSettings"},
        {"bad job id", "cancel_job", R"({"jobId":"nope"})",
         "invalid args `jobId` for command `cancel_job`: UUID parsing failed: invalid character: "
         "found `n` at 0"},
        {"unknown command", "format_disk", "{}", "command format_disk not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandReply reply = h.call(c.command, c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, c.expected);
    }
    EXPECT_TRUE(h.recorded().empty());
    EXPECT_EQ(h.job_count(), 0u);
    EXPECT_TRUE(h.events.empty());
}

TEST(PageCommands, CachePathThatIsNotUtf8StartsNoWorker) {
    Harness h;
    // The bytes FF and FE cannot occur in UTF-8, yet Linux accepts them in a file name, so the
    // path exists as a path but cannot be written into a JSON request.
    h.cache_dir_override = h.root() / "cache\xFF\xFE";
    h.use_worker(FAKE_GORVANE); // a fresh core with these services
    const std::string pair = h.inspect("/in/ok", "/in/ok");
    // The inspection did start a worker, since it needs no cache path; its record has to go before
    // the log can prove that the preview started none.
    h.clear_log();
    const CommandReply reply = h.call("render_preview", preview_args(pair));
    EXPECT_EQ(reply.text, "path contains invalid UTF-8 characters");
    EXPECT_TRUE(h.recorded().empty());
    EXPECT_TRUE(h.events.empty());
}

TEST(PageCommands, MissingOrNonExecutableWorker) {
    Harness h;
    const fs::path missing = h.root() / "gone" / "gorvane";
    const fs::path plain = h.root() / "gorvane";
    std::ofstream(plain) << "#!/bin/sh\n";
    // Replaces the permissions as a whole, leaving no execute bit for anyone, so starting the file
    // fails even for root.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    for (const fs::path& worker : {missing, plain}) {
        h.use_worker(worker);
        for (const char* command : {"get_capabilities", "inspect_pair"}) {
            // The same arguments serve both commands. Only the fixed start of GLib's message is
            // checked, as the rest names the path and the system's reason.
            const CommandReply reply = h.call(command, R"({"upPath":"/a","downPath":"/b"})");
            EXPECT_FALSE(reply.ok);
            EXPECT_NE(reply.text.find("Failed to execute child process"), std::string::npos)
                << reply.text;
        }
    }
    // An empty path is refused with its own text, before any attempt to start a process.
    h.use_worker("");
    EXPECT_EQ(h.call("get_capabilities").text, "current executable path has no parent");
}

// An exception that leaves `with` poisons the lock for good, and each command that needs the pairs
// must then reply with an error. The pair is inspected first because no id could be obtained
// afterwards.
TEST(PageCommands, PoisonedPairsLock) {
    Harness h;
    const std::string pair = h.inspect("/in/ok", "/in/ok");
    EXPECT_THROW(app_state(h.core()).pairs.with([](auto&) { throw std::runtime_error("fault"); }),
                 std::runtime_error);
    EXPECT_EQ(h.call("inspect_pair", R"({"upPath":"/in/ok","downPath":"/in/ok"})").text,
              "poisoned lock: another task failed inside");
    EXPECT_EQ(h.call("render_preview", preview_args(pair)).text,
              "poisoned lock: another task failed inside");
    EXPECT_EQ(h.call("start_export", export_args(pair)).text,
              "poisoned lock: another task failed inside");
}

TEST(PageCommands, ExceptionInACommandRejectsTheCall) {
    Harness h;
    const std::string pair = h.inspect("/in/ok", "/in/ok");
    h.throw_on_emit = true; // relaying the first progress event throws
    const CommandReply reply = h.call("render_preview", preview_args(pair));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "the page went away");
}

// Waits for the events of running jobs.
bool wait_for(Harness& h, size_t event_count,
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return spin_until([&] { return h.events.size() >= event_count; }, timeout);
}

// Skips the ten characters of {\"jobId\":\" and takes the 36 of the UUID. It expects a good reply,
// so check `ok` first where a refusal is possible.
std::string job_id_of(const CommandReply& reply) {
    return reply.text.substr(10, 36);
}

TEST(ExportJobs, LiveProgressAndALastLineWithoutLineFeed) {
    Harness h;
    const std::string pair = h.inspect("/in/slow", "/in/ok");
    // The doubled escapes give C:\\\\out\\\\p.jpg in the JSON text, which stands for a path with
    // single backslashes. The completion event escapes them again, so its payload shows the
    // doubled form.
    const CommandReply reply = h.call("start_export", export_args(pair, "C:\\\\out\\\\p.jpg"));
    ASSERT_TRUE(reply.ok) << reply.text;
    const std::string job = job_id_of(reply);
    EXPECT_EQ(reply.text, R"({"jobId":")" + job + R"("})");
    ASSERT_TRUE(wait_for(h, 1));
    EXPECT_EQ(h.job_count(), 1u); // the first progress arrived while the worker still ran
    // The completion event must arrive although the worker's last line has no line feed, so the
    // rest left at the end of the output has to be handled as a line too.
    ASSERT_TRUE(spin_until([&] { return h.job_count() == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(names(h.events),
              (std::vector<std::string>{"job-progress", "job-progress", "job-complete"}));
    EXPECT_EQ(h.events[2].payload, R"({"jobId":")" + job + R"(","destination":"C:\\out\\p.jpg"})");
    EXPECT_NE(h.events[1].payload.find(R"("jobId":")" + job + "\""), std::string::npos);
}

// A pipe holds a limited amount. If the app left standard error unread, the worker would block
// while writing, never finish, and this would run into the time-out.
TEST(ExportJobs, MuchStandardErrorNeverBlocksTheWorker) {
    Harness h;
    const std::string pair = h.inspect("/in/stderr-flood", "/in/ok");
    ASSERT_TRUE(h.call("start_export", export_args(pair)).ok);
    ASSERT_TRUE(spin_until([&] { return h.job_count() == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(names(h.events), (std::vector<std::string>{"job-progress", "job-complete"}));
}

TEST(ExportJobs, WorkerThatEndsWithoutATerminalLineIsReportedAsACrash) {
    struct Case {
        const char* scenario;
        std::string message;
    };
    // The last row has no exit code or signal to name, so its message is the short one; it still
    // counts as a crash, because progress alone is no result.
    const std::vector<Case> cases = {
        {"die-silently", "The export worker ended with exit code 3 without reporting a result"},
        {"killed-silently",
         "The export worker was stopped by signal 9 (Killed) without reporting a result"},
        {"progress-only", "The export worker ended without reporting a result"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Harness h;
        const std::string pair = h.inspect(std::string("/in/") + c.scenario, "/in/ok");
        const CommandReply reply = h.call("start_export", export_args(pair));
        ASSERT_TRUE(reply.ok);
        ASSERT_TRUE(spin_until([&] { return h.job_count() == 0; }, std::chrono::seconds(20)));
        ASSERT_FALSE(h.events.empty());
        // Looks at the last event only, as the scenarios may send progress before they end.
        EXPECT_EQ(h.events.back().name, "job-failed");
        EXPECT_EQ(h.events.back().payload, R"({"jobId":")" + job_id_of(reply) +
                                               R"(","code":"worker_crash","message":")" +
                                               c.message + "\"}");
    }
}

TEST(ExportJobs, WorkerFailureIsRelayedOnce) {
    Harness h;
    const std::string pair = h.inspect("/in/progress-failed", "/in/ok");
    const CommandReply reply = h.call("start_export", export_args(pair));
    ASSERT_TRUE(spin_until([&] { return h.job_count() == 0; }, std::chrono::seconds(20)));
    // Lines after the terminal one are still relayed; no crash report follows a real failure.
    EXPECT_EQ(names(h.events),
              (std::vector<std::string>{"job-progress", "job-failed", "job-progress"}));
    EXPECT_EQ(h.events[1].payload,
              R"({"jobId":")" + job_id_of(reply) +
                  R"(","code":"dng_decode_failed","message":"DNG decode failed: bad file"})");
}

// Unlike a preview, an export has already replied when its events start to fail, so there is no
// call left to reject. The job must still leave the table, or it would count as running forever.
TEST(ExportJobs, APageThatCannotTakeEventsLeavesTheJobToEnd) {
    Harness h;
    const std::string pair = h.inspect("/in/ok", "/in/ok");
    h.throw_on_emit = true;
    ASSERT_TRUE(h.call("start_export", export_args(pair)).ok);
    EXPECT_EQ(h.job_count(), 1u);
    EXPECT_TRUE(spin_until([&] { return h.job_count() == 0; }, std::chrono::seconds(20)));
}

TEST(ExportJobs, CancelKillsAWorkerThatIgnoresSigterm) {
    Harness h;
    const std::string pair = h.inspect("/in/ignore-term", "/in/ok");
    const CommandReply reply = h.call("start_export", export_args(pair));
    // The first progress event shows that the worker is up, so the cancel meets a running process
    // and not one still starting.
    ASSERT_TRUE(wait_for(h, 1));
    EXPECT_EQ(h.job_count(), 1u);
    const auto started = std::chrono::steady_clock::now();
    const CommandReply cancel = h.call("cancel_job", R"({"jobId":")" + job_id_of(reply) + "\"}");
    EXPECT_TRUE(cancel.ok);
    EXPECT_EQ(cancel.text, "null");
    // The job is gone as soon as the cancel has replied; the page need not wait for the process to
    // die.
    EXPECT_EQ(h.job_count(), 0u);
    // The monitor ends with the killed worker's output, long before its 60 s sleep, and sends
    // nothing for the cancel.
    bool ended = false;
    spin_until(
        [&] {
            // Ends the wait about one second after the cancel began. That keeps the loop running
            // long enough for a stray failure or completion event to show up.
            return ended = std::chrono::steady_clock::now() - started > std::chrono::seconds(1);
        },
        std::chrono::seconds(2));
    EXPECT_EQ(names(h.events), std::vector<std::string>{"job-progress"});
    // Cancelling again, or an unknown job, is not an error.
    EXPECT_TRUE(h.call("cancel_job", R"({"jobId":")" + job_id_of(reply) + "\"}").ok);
}

TEST(ExportJobs, QuitKillsRunningExports) {
    Harness h;
    const std::string pair = h.inspect("/in/ignore-term", "/in/ok");
    ASSERT_TRUE(h.call("start_export", export_args(pair)).ok);
    ASSERT_TRUE(wait_for(h, 1));
    // The harness destructor shuts the same core down again later, which must then find nothing to
    // do.
    shutdown_app_core(h.core());
    EXPECT_EQ(h.job_count(), 0u);
    // Half a second of main loop gives events of the killed worker a chance to arrive; none may.
    spin_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(names(h.events), std::vector<std::string>{"job-progress"});
}

// A killed worker cannot clear its temporary file away; the app does, once the worker's lock has
// gone with it. Cancel, quit and a kill from outside alike leave the destination's folder as it
// was, while a file a live writer holds stays.
TEST(ExportJobs, KilledWorkersLeaveNoTemporaryFile) {
    enum class Kill { Cancel, Quit, FromOutside };
    struct Case {
        const char* name;
        Kill kill;
        // A kill the user asked for is silent, while one from outside is reported to the page as a
        // failure.
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"cancel", Kill::Cancel, {"job-progress"}},
        {"quit", Kill::Quit, {"job-progress"}},
        {"from outside", Kill::FromOutside, {"job-progress", "job-failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const fs::path out = h.root() / "out";
        fs::create_directories(out);
        const std::string pair = h.inspect(
            c.kill == Kill::FromOutside ? "/in/writing-then-killed" : "/in/writing", "/in/ok");
        const CommandReply reply =
            h.call("start_export", export_args(pair, (out / "pano.jpg").string()));
        ASSERT_TRUE(reply.ok) << reply.text;
        ASSERT_TRUE(wait_for(h, 1)); // the worker has its file created and locked
        switch (c.kill) {
        case Kill::Quit:
            // Proves that there was a file to clear; otherwise the empty folder below would show
            // nothing.
            ASSERT_TRUE(fs::exists(out / ".pano.jpg.part"));
            shutdown_app_core(h.core());
            break;
        case Kill::Cancel:
            ASSERT_TRUE(fs::exists(out / ".pano.jpg.part"));
            ASSERT_TRUE(h.call("cancel_job", R"({"jobId":")" + job_id_of(reply) + "\"}").ok);
            // The cancel replies before the cleanup is certain to have run, so the loop is given
            // time; the result itself is checked after the switch.
            spin_until([&] { return !fs::exists(out / ".pano.jpg.part"); },
                       std::chrono::seconds(10));
            break;
        case Kill::FromOutside:
            // No check for the file comes first here, because this worker dies without waiting for
            // the test and the file may already be gone.
            ASSERT_TRUE(spin_until([&] { return h.job_count() == 0; }, std::chrono::seconds(20)));
            break;
        }
        // An empty folder rules out both a leftover temporary file and a half-written panorama
        // under the final name.
        EXPECT_TRUE(fs::is_empty(out));
        EXPECT_EQ(names(h.events), c.events);
    }
}

TEST(ExportJobs, AFileAnotherWriterHoldsStaysAfterAKill) {
    Harness h;
    const fs::path out = h.root() / "out";
    fs::create_directories(out);
    const std::string pair = h.inspect("/in/ignore-term", "/in/ok");
    const CommandReply reply =
        h.call("start_export", export_args(pair, (out / "pano.jpg").string()));
    ASSERT_TRUE(wait_for(h, 1));
    // Another export to the same destination holds the name (this worker never wrote it).
    const int held = ::open((out / ".pano.jpg.part").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    // An flock belongs to the open file, not to the process, so the app's own attempt conflicts
    // with this one although both run in the same process. LOCK_NB makes a taken lock fail at once
    // instead of hanging the test.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(h.call("cancel_job", R"({"jobId":")" + job_id_of(reply) + "\"}").ok);
    // Waits long enough for a cleanup that ignored the lock to have deleted the file.
    spin_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_TRUE(fs::exists(out / ".pano.jpg.part"));
    ::close(held);
}

TEST(ExportJobs, TwoExportsAndTwoPreviewsAtOnce) {
    Harness h;
    const std::string pair = h.inspect("/in/slow-ok", "/in/ok");
    std::vector<std::string> job_ids;
    int previews = 0;
    for (int i = 0; i < 2; ++i) {
        // Uses invoke_handler directly because call would wait for each reply, and the four
        // workers would then not overlap.
        invoke_handler(h.core(), "start_export",
                       export_args(pair, "/out/" + std::to_string(i) + ".jpg"),
                       [&](CommandReply r) { job_ids.push_back(r.ok ? job_id_of(r) : r.text); });
        // A failure adds 100, so the sum can never be 2 again: one good and one failed preview
        // give 101, and the wait below times out.
        invoke_handler(h.core(), "render_preview", preview_args(pair),
                       [&](CommandReply r) { previews += r.ok ? 1 : 100; });
    }
    // Checked before the loop spins: exports enter the table while their handler runs, and
    // previews are not counted there.
    EXPECT_EQ(h.job_count(), 2u);
    ASSERT_TRUE(
        spin_until([&] { return previews == 2 && h.job_count() == 0; }, std::chrono::seconds(20)));
    ASSERT_EQ(job_ids.size(), 2u);
    EXPECT_NE(job_ids[0], job_ids[1]);
    size_t completes = 0;
    for (const PageEvent& e : h.events)
        if (e.name == "job-complete") {
            ++completes;
            // The two exports may finish in either order, so each completion has to match one of
            // the ids, not a certain one.
            EXPECT_TRUE(e.payload.find(job_ids[0]) != std::string::npos ||
                        e.payload.find(job_ids[1]) != std::string::npos);
        }
    EXPECT_EQ(completes, 2u);
}

TEST(InPlaceCommands, RevealAndLinks) {
    Harness h;
    const fs::path file = h.root() / "pano.jpg";
    std::ofstream(file) << "x";
    EXPECT_EQ(h.call("reveal_in_folder", R"({"path":")" + file.string() + "\"}").text, "null");
    ASSERT_EQ(h.revealed.size(), 1u);
    EXPECT_EQ(h.revealed[0], file);
    // A missing file and an existing folder are refused alike, so existence alone is not enough to
    // be revealed.
    for (const fs::path& not_a_file : {h.root() / "missing.jpg", h.root()}) {
        const CommandReply r =
            h.call("reveal_in_folder", R"({"path":")" + not_a_file.string() + "\"}");
        EXPECT_EQ(r.text, "The exported panorama could not be found");
    }
    EXPECT_TRUE(h.call("open_orbelune_products").ok);
    EXPECT_TRUE(h.call("open_orbelune_design").ok);
    EXPECT_EQ(h.call("open_support_email").text, "no mail handler");
    // Counts the mail link too, though its service answered with an error.
    ASSERT_EQ(h.opened.size(), 3u);
    EXPECT_EQ(h.opened[0], kHomePageAddress); // the Help menu's Orbelune Products opens it too
    EXPECT_NE(h.opened[1].find("/design?ref=stitcher-app"), std::string::npos);
    EXPECT_EQ(h.opened[2].rfind("mailto:", 0), 0u);

    // Reveal and the links answer once the service has, not while the handler runs.
    for (auto [command, args] :
         {std::pair{"reveal_in_folder", R"({"path":")" + file.string() + "\"}"},
          std::pair{"open_support_email", std::string("{}")}}) {
        SCOPED_TRACE(command);
        // A fresh optional for each command, so the check right after the call sees whether this
        // handler answered early.
        std::optional<CommandReply> reply;
        invoke_handler(h.core(), command, args, [&](CommandReply r) { reply = std::move(r); });
        EXPECT_FALSE(reply);
        EXPECT_TRUE(spin_until([&] { return reply.has_value(); }, std::chrono::seconds(5)));
    }

    emit_show_about(h.core(), "0.1.0");
    // One event in total also proves that revealing and opening links sent none.
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].name, "show-about");
    EXPECT_EQ(h.events[0].payload, R"({"version":"0.1.0"})");
}

} // namespace

namespace {

TEST(RealWorker, CapabilitiesAndInspectionOfAGeneratedPair) {
    Harness h;
    // Swaps in the real worker binary, so the texts below check that its output and the app's
    // reading of it agree.
    h.use_worker(REAL_GORVANE);
    const CommandReply caps = h.call("get_capabilities");
    ASSERT_TRUE(caps.ok) << caps.text;
    EXPECT_NE(caps.text.find(R"("outputFormats":["jpg","png","tiff","dng"])"), std::string::npos)
        << caps.text;

    const fs::path folder = h.root() / "pair";
    // The quotes keep a temporary folder with spaces together as one shell argument, and the
    // generator's output is thrown away.
    const std::string command =
        std::string(MAKE_SAMPLE_PAIR) + " '" + folder.string() + "' 64 > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string up = (folder / "DJI_0001_UP.JPG").string();
    const std::string down = (folder / "DJI_0001_DOWN.DNG").string();
    const CommandReply inspected =
        h.call("inspect_pair", R"({"upPath":")" + up + R"(","downPath":")" + down + "\"}");
    ASSERT_TRUE(inspected.ok) << inspected.text;
    EXPECT_NE(inspected.text.find(R"("role":"up","format":"jpeg")"), std::string::npos)
        << inspected.text;
    EXPECT_NE(inspected.text.find(R"("role":"down","format":"dng")"), std::string::npos)
        << inspected.text;
    EXPECT_EQ(h.pair_count(), 1u);
    // Here the id starts after the eleven characters of {\"pairId\":\". The lookup goes through
    // the app's own table, which shows that the id given to the page leads to the stored paths.
    auto pair = lookup_pair(app_state(h.core()), *parse_uuid(inspected.text.substr(11, 36)));
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->up, up);
    EXPECT_EQ(pair->down, down);

    // Only the up file is missing. The wording is the worker's own, so the test asks merely for
    // some text, and for the pair count to stay at 1.
    const CommandReply missing =
        h.call("inspect_pair", R"({"upPath":"/nonexistent/a_UP.JPG","downPath":")" + down + "\"}");
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.text.empty());
    EXPECT_EQ(h.pair_count(), 1u);
}

} // namespace
