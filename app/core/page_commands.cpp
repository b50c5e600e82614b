/*
 * Carries out the page's commands: it finds the command in a table, reads its arguments, starts a
 * worker or a desktop service and answers through a reply that works once. Inspecting stores a
 * pair in the shared state; preview and export look it up there, so they need an earlier
 * inspection. Other worker commands answer from a callback when the results are in, while an
 * export answers once started and is then followed by its monitor. Callbacks share ownership of
 * what they use, so they can outlive the call. The reply has no lock and belongs to one thread.
 */
#include "core/page_commands.h"

#include <exception>
#include <system_error>

#include "core/app_state.h"
#include "core/export_monitor.h"
#include "core/maker_pages.h"
#include "core/page_payloads.h"
#include "core/worker_run.h"
#include "platform/child_process.h"
#include "protocol/argument_reader.h"
#include "protocol/event_json.h"
#include "protocol/record_reader.h"

namespace {

// What commands and monitors share; they keep it alive while a worker runs.
struct CoreContext {
    AppServices services;
    // Handed to each export monitor as well, which may hold it longer than the context lives.
    std::shared_ptr<AppState> state = std::make_shared<AppState>();

    void emit(std::string_view event, std::string payload) const {
        if (services.emit_event) services.emit_event(event, std::move(payload));
    }
    EmitEvent emitter() const {
        // Copies the services, so the emitter works on its own and keeps no reference to the
        // context.
        return [services = services](std::string_view event, std::string payload) {
            if (services.emit_event) services.emit_event(event, std::move(payload));
        };
    }
};

// Answers the page once; a second answer (after a late failure) is dropped.
class Reply {
  public:
    explicit Reply(std::function<void(CommandReply)> fn)
        : shared_(std::make_shared<State>(State{std::move(fn)})) {}
    void ok(std::string json) const { send(CommandReply{true, std::move(json)}); }
    void fail(std::string text) const { send(CommandReply{false, std::move(text)}); }

  private:
    // Shared by all copies of a `Reply`, so an answer given through a callback's copy also closes
    // the command's own.
    struct State {
        std::function<void(CommandReply)> fn;
        bool sent = false;
    };
    void send(CommandReply reply) const {
        if (shared_->sent) return;
        // Set before the call: if `fn` itself throws, `guarded` tries to fail the reply, and that
        // second answer is dropped.
        shared_->sent = true;
        shared_->fn(std::move(reply));
    }
    std::shared_ptr<State> shared_;
};

// Runs a step of a command; an exception rejects the page's call with its text, so the page's
// await never hangs.
template <class Body> void guarded(const Reply& reply, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        reply.fail(e.what());
    } catch (...) {
        reply.fail("unexpected failure");
    }
}

// The invocation's arguments, taken one by one under their keys.
struct Arguments {
    // A view into the caller's text, good only while the command function runs; a callback must
    // copy what it needs from the arguments.
    std::string_view command;
    // A parse failure is kept here and reported by the first `take`; a command that takes no
    // arguments never looks at it.
    std::expected<JsonValue, JsonError> parsed;

    template <class T, class Read>
    std::expected<T, std::string> take(std::string_view key, Read read) const {
        // A missing `pairId` in `start_export` reads: invalid args `pairId` for command
        // `start_export`: command start_export missing required key pairId.
        auto fail = [&](std::string_view reason) {
            return std::unexpected("invalid args `" + std::string(key) + "` for command `" +
                                   std::string(command) + "`: " + std::string(reason));
        };
        if (!parsed) return fail(to_text(parsed.error()));
        // Stays null for an absent key and also when the arguments are not an object, so both give
        // the missing-key text. A key whose value is JSON null is found and goes to `read`.
        const JsonValue* value = nullptr;
        if (parsed->kind() == JsonValue::Kind::Object)
            for (const JsonMember& m : parsed->members()) // a repeated key keeps its last value
                if (m.key() == key) value = &m.value;
        if (!value)
            return fail("command " + std::string(command) + " missing required key " +
                        std::string(key));
        auto result = read(*value);
        if (!result) return fail(result.error());
        return std::move(*result);
    }
};

// The page's answer once a desktop service has answered: null, or the service's text.
AppServices::Done answer_service(const Reply& reply) {
    return [reply](std::expected<void, std::string> result) {
        if (!result) return reply.fail(std::move(result.error()));
        reply.ok("null");
    };
}

template <class Event, class T>
const T* first_answer(const std::vector<WorkerEvent>& events, const std::string** failure) {
    // The first answer or failure in the worker's order decides; other events, such as progress,
    // are passed over. The returned pointer and `*failure` point into `events` and last only as
    // long as it does. When both stay null the worker gave neither, and the caller uses its own
    // text.
    for (const WorkerEvent& e : events) {
        if (const auto* answer = std::get_if<Event>(&e)) return &answer->payload;
        if (const auto* failed = std::get_if<FailedEvent>(&e)) {
            *failure = &failed->message;
            return nullptr;
        }
    }
    return nullptr;
}

void get_capabilities(const std::shared_ptr<CoreContext>& ctx, const Arguments&,
                      const Reply& reply) {
    run_worker(
        ctx->services.worker_path, GetCapabilitiesRequest{kWorkerProtocolVersion, random_uuid_v4()},
        [reply](WorkerRunResult result) {
            // Needs its own guard: this runs from the main loop after `invoke_handler` has
            // returned, and an exception here would leave the page unanswered.
            guarded(reply, [&] {
                if (!result) return reply.fail(result.error());
                const std::string* failure = nullptr;
                if (auto* caps = first_answer<CapabilitiesEvent, Capabilities>(*result, &failure)) {
                    std::string out;
                    out.reserve(128);
                    serialize_capabilities(*caps, out);
                    return reply.ok(out);
                }
                reply.fail(failure ? *failure : "Worker returned no capabilities");
            });
        });
}

void inspect_pair(const std::shared_ptr<CoreContext>& ctx, const Arguments& args,
                  const Reply& reply) {
    auto up = args.take<std::string>("upPath", read_text);
    if (!up) return reply.fail(up.error());
    auto down = args.take<std::string>("downPath", read_text);
    if (!down) return reply.fail(down.error());
    // Copied into the callback and stored only after the worker has accepted the pair, so a failed
    // inspection leaves the map unchanged.
    LoadedPair pair{*up, *down};
    InspectPairRequest request{kWorkerProtocolVersion, random_uuid_v4(), pair.up, pair.down};
    run_worker(ctx->services.worker_path, request, [ctx, reply, pair](WorkerRunResult result) {
        guarded(reply, [&] {
            if (!result) return reply.fail(result.error());
            const std::string* failure = nullptr;
            const PairInfo* info = first_answer<PairInspectedEvent, PairInfo>(*result, &failure);
            if (!info)
                return reply.fail(failure ? *failure : "Worker returned no pair information");
            // Stored before the reply, so the page can use the id as soon as it has it. A repeated
            // id replaces the earlier paths.
            auto stored = ctx->state->pairs.with(
                [&](auto& pairs) { pairs.insert_or_assign(info->pairId, pair); });
            // With a poisoned lock the pair was not kept, and the page would get an id that later
            // commands refuse.
            if (!stored) return reply.fail(stored.error());
            std::string out;
            out.reserve(128);
            serialize_pair_info(*info, out);
            reply.ok(out);
        });
    });
}

void render_preview(const std::shared_ptr<CoreContext>& ctx, const Arguments& args,
                    const Reply& reply) {
    // Arguments are read in a fixed order and the first bad one decides the error text; no worker
    // has been started by then.
    auto pair_id = args.take<Uuid>("pairId", read_uuid);
    if (!pair_id) return reply.fail(pair_id.error());
    auto settings = args.take<StitchSettings>("settings", deserialize_stitch_settings);
    if (!settings) return reply.fail(settings.error());
    auto defer = args.take<bool>("deferDisplayRender", read_bool);
    if (!defer) return reply.fail(defer.error());

    auto pair = lookup_pair(*ctx->state, *pair_id);
    if (!pair) return reply.fail(pair.error());
    // An absent service and a failing one end in the same text; the service's own error is not
    // passed on.
    auto cache = ctx->services.cache_dir ? ctx->services.cache_dir()
                                         : std::unexpected(std::string("unknown path"));
    if (!cache) return reply.fail("unknown path");
    // Named after the pair, not the request, so repeated previews of one pair go to the same path.
    const std::filesystem::path destination =
        *cache / "previews" / (format_uuid(*pair_id) + ".jpg");
    RenderPreviewRequest request;
    request.protocol_version = kWorkerProtocolVersion;
    request.request_id = random_uuid_v4();
    request.job_id = random_uuid_v4();
    request.up_path = pair->up;
    request.down_path = pair->down;
    request.destination = destination.native();
    request.settings = std::move(*settings);
    request.defer_display_render = *defer;
    run_worker(ctx->services.worker_path, request, [ctx, reply](WorkerRunResult result) {
        guarded(reply, [&] {
            if (!result) return reply.fail(result.error());
            // Progress before the reply, in the worker's order; nothing after the terminal event.
            const EmitEvent emit = ctx->emitter();
            // The whole run arrives as one list, so its progress events reach the page together,
            // just before the answer. The first ready or failed event returns and leaves the rest
            // unread; a list with neither falls through to the text below.
            for (const WorkerEvent& event : *result) {
                if (const auto* progress = std::get_if<ProgressEvent>(&event)) {
                    emit_job_progress(emit, progress->payload);
                } else if (const auto* ready = std::get_if<PreviewReadyEvent>(&event)) {
                    std::string out;
                    out.reserve(128);
                    serialize_preview_info(ready->payload, out);
                    return reply.ok(out);
                } else if (const auto* failed = std::get_if<FailedEvent>(&event)) {
                    return reply.fail(failed->message);
                }
            }
            reply.fail("Worker returned no preview");
        });
    });
}

void start_export(const std::shared_ptr<CoreContext>& ctx, const Arguments& args,
                  const Reply& reply) {
    auto pair_id = args.take<Uuid>("pairId", read_uuid);
    if (!pair_id) return reply.fail(pair_id.error());
    auto settings = args.take<StitchSettings>("settings", deserialize_stitch_settings);
    if (!settings) return reply.fail(settings.error());
    auto export_request = args.take<ExportRequest>("export", deserialize_export_request);
    if (!export_request) return reply.fail(export_request.error());

    auto pair = lookup_pair(*ctx->state, *pair_id);
    if (!pair) return reply.fail(pair.error());
    StartExportRequest request;
    request.protocol_version = kWorkerProtocolVersion;
    // Made here, not by the worker: this id keys both maps and the monitor, and the page gets it
    // in the reply.
    request.job_id = random_uuid_v4();
    request.request_id = random_uuid_v4();
    request.up_path = pair->up;
    request.down_path = pair->down;
    request.settings = std::move(*settings);
    request.export_ = std::move(*export_request);
    // Built before anything is started, so a failure here leaves no process and no entry behind.
    auto argv = worker_command(ctx->services.worker_path, request);
    if (!argv) return reply.fail(argv.error());

    // The monitor is attached at the start, but its first event comes from the main loop,
    // after the job has been recorded below.
    ExportMonitorHandle monitor = monitor_export_job(ctx->state, ctx->emitter(), request.job_id);
    auto child =
        spawn_child(*argv, monitor.sink, SpawnOptions{.niceness_increment = kExportWorkerNiceness});
    if (!child) return reply.fail(child.error());
    // The map shares ownership of the child, which lets `cancel_job` and `shutdown_app_core` reach
    // it later.
    auto recorded =
        ctx->state->jobs.with([&](auto& jobs) { jobs.insert_or_assign(request.job_id, *child); });
    // Noted only for a recorded job. The monitor takes the entry out when the worker ends, or the
    // shutdown does.
    if (recorded)
        ctx->state->temporaries.with([&](auto& temporaries) {
            temporaries.insert_or_assign(request.job_id,
                                         temporary_name_for(request.export_.destination));
        });
    if (!recorded) {
        // The page is about to be told that the start failed, so it must get no events for this
        // job.
        monitor.stop_following(); // the worker runs on, unwatched
        return reply.fail(recorded.error());
    }
    // Answered before the main loop can deliver the worker's first event, so the id is given out
    // ahead of any progress.
    reply.ok(write_start_export_reply(request.job_id));
}

void cancel_job(const std::shared_ptr<CoreContext>& ctx, const Arguments& args,
                const Reply& reply) {
    auto job_id = args.take<Uuid>("jobId", read_uuid);
    if (!job_id) return reply.fail(job_id.error());
    // Taking the child out of the map is what marks the job as cancelled: the monitor later finds
    // no record and reports no crash. The temporary file's entry stays for the monitor, which
    // needs it once the process has ended.
    auto removed = ctx->state->jobs.with([&](auto& jobs) -> std::shared_ptr<ChildProcess> {
        const auto it = jobs.find(*job_id);
        if (it == jobs.end()) return nullptr;
        // Moved out before `erase` destroys the entry; the kill below then happens after the lock
        // is released.
        auto child = std::move(it->second);
        jobs.erase(it);
        return child;
    });
    if (!removed) return reply.fail(removed.error());
    if (*removed) kill_child(**removed); // no event: the page closes its dialog itself
    // An unknown or already finished job gets the same answer, so a cancel that comes too late is
    // no error.
    reply.ok("null");
}

void reveal_in_folder(const std::shared_ptr<CoreContext>& ctx, const Arguments& args,
                      const Reply& reply) {
    auto path = args.take<std::string>("path", read_text);
    if (!path) return reply.fail(path.error());
    std::error_code error;
    // The error-code form returns false on a failed lookup instead of throwing, so a missing file,
    // an unreachable path and a folder all get the same answer.
    if (!std::filesystem::is_regular_file(*path, error))
        return reply.fail("The exported panorama could not be found");
    if (!ctx->services.reveal_file) return reply.fail("no file manager is available");
    ctx->services.reveal_file(*path, answer_service(reply));
}

void open_link(const std::shared_ptr<CoreContext>& ctx, std::string_view uri, const Reply& reply) {
    // Calling an empty `std::function` would throw; the check gives the page a text that names the
    // link instead.
    if (!ctx->services.open_uri)
        return reply.fail("no handler is available for " + std::string(uri));
    ctx->services.open_uri(std::string(uri), answer_service(reply));
}

// The nine commands the page may send, by exact name.
struct PageCommand {
    std::string_view name;
    // A plain function pointer: the lambdas in the table fit because they capture nothing.
    void (*run)(const std::shared_ptr<CoreContext>& ctx, const Arguments& args, const Reply& reply);
};

// Feeds both the dispatch and `page_command_names`, so an entry added here reaches both.
constexpr PageCommand kPageCommands[] = {
    {"get_capabilities", get_capabilities},
    {"inspect_pair", inspect_pair},
    {"render_preview", render_preview},
    {"start_export", start_export},
    {"cancel_job", cancel_job},
    {"reveal_in_folder", reveal_in_folder},
    {"open_orbelune_products", [](const std::shared_ptr<CoreContext>& ctx, const Arguments&,
                                  const Reply& reply) { open_link(ctx, kHomePageAddress, reply); }},
    {"open_orbelune_design", [](const std::shared_ptr<CoreContext>& ctx, const Arguments&,
                                const Reply& reply) { open_link(ctx, kDesignPageAddress, reply); }},
    {"open_support_email", [](const std::shared_ptr<CoreContext>& ctx, const Arguments&,
                              const Reply& reply) { open_link(ctx, kSupportMailAddress, reply); }},
};

} // namespace

struct AppCore {
    // Worker callbacks may hold it too, so it can outlive the `AppCore`.
    std::shared_ptr<CoreContext> context;
};

std::unique_ptr<AppCore, void (*)(AppCore*)> make_app_core(AppServices services) {
    auto context = std::make_shared<CoreContext>();
    context->services = std::move(services);
    // The deleter is made here, where `AppCore` is complete; the header only declares the type, so
    // its users could not delete it properly.
    return {new AppCore{std::move(context)}, [](AppCore* core) { delete core; }};
}

void invoke_handler(AppCore& core, std::string_view command, std::string_view args_json,
                    std::function<void(CommandReply)> reply_fn) {
    const Reply reply(std::move(reply_fn));
    const std::shared_ptr<CoreContext>& ctx = core.context;
    guarded(reply, [&] {
        // The match is exact and case-sensitive, and a hit returns, so only an unknown name
        // reaches the text below. The `Arguments` object is a temporary that ends with the call.
        for (const PageCommand& entry : kPageCommands)
            if (command == entry.name)
                return entry.run(ctx, Arguments{command, parse_argument_text(args_json)}, reply);
        reply.fail("command " + std::string(command) + " not found");
    });
}

std::vector<std::string_view> page_command_names() {
    std::vector<std::string_view> names;
    // The views point at string literals, so they stay valid for the whole run of the program.
    for (const PageCommand& entry : kPageCommands)
        names.push_back(entry.name);
    return names;
}

void emit_show_about(AppCore& core, std::string_view version) {
    core.context->emit("show-about", write_about_payload(version));
}

void shutdown_app_core(AppCore& core) {
    AppState& state = *core.context->state;
    // Empties the map in one step under the lock; the killing and waiting happen outside it. An
    // end event delivered afterwards would find no job and report no failure.
    auto running = state.jobs.with([](auto& jobs) { return std::exchange(jobs, {}); });
    if (!running) return;
    // All are killed before the first wait, so they die side by side. The limit below counts per
    // file: three files that stay locked could hold up the quit for about six seconds.
    for (auto& [job_id, child] : *running)
        kill_child(*child);
    // No main loop runs after this to see the workers end: their files are cleared here, each
    // as soon as its killed worker has let go of it. A killed process lets go of its locks
    // within moments; past two seconds, whoever holds a file is not the worker killed here.
    for (auto& [job_id, child] : *running)
        if (const std::optional<TemporaryName> temporary = take_temporary(state, job_id))
            clear_killed_export_file(*temporary, std::chrono::seconds(2));
}

AppState& app_state(AppCore& core) {
    return *core.context->state;
}
