/*
 * Starts a program through GIO and reports its output and its end to a sink from the main loop. A
 * heap-allocated follower ties together three asynchronous operations: a chain of reads on each
 * output pipe and one wait for the exit. Each of them checks on finishing whether it was the last,
 * and the last one delivers End and frees the follower. The handle given to the caller is separate
 * and holds its own process reference, so dropping it does not disturb the follower.
 */
#include "platform/child_process.h"

#include <cerrno>
#include <cstdio>
#include <exception>

#include <sys/resource.h>

#include <gio/gio.h>

struct ChildProcess {
    GSubprocess* process = nullptr; // one reference of our own

    ~ChildProcess() {
        // The pipe belongs to the process object, so it is closed before the reference is given
        // up. A failed close is ignored.
        if (GOutputStream* in = g_subprocess_get_stdin_pipe(process))
            g_output_stream_close(in, nullptr, nullptr);
        g_object_unref(process);
    }
};

namespace {

constexpr gsize kReadSize = 64 * 1024;

// Follows one process until its End has been delivered, then deletes itself. By then its three
// asynchronous operations (two pipe reads and the wait) have all finished.
struct Follower {
    // A second reference, which keeps the process and its pipe streams alive when the caller drops
    // the handle early.
    GSubprocess* process = nullptr;
    ProcessEventSink sink;
    int open_pipes = 2;
    bool waited = false;
    // Filled in by on_wait but held back until both pipes have ended, as output may still be
    // unread when the process exits.
    ProcessEvent end;
};

// One per pipe, reused for each read in its chain and deleted by on_read when the pipe ends or
// fails.
struct PipeRead {
    Follower* follower;
    ProcessEvent::Kind kind;
    GInputStream* stream;
};

// The sink is our code; an exception must not unwind through GLib's frames.
void deliver(Follower& f, ProcessEvent event) {
    try {
        f.sink(std::move(event));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "child process event handler failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "child process event handler failed\n");
    }
}

// The follower may be gone when this returns, so callers must not touch it afterwards.
void finish_if_done(Follower* f) {
    if (f->open_pipes > 0 || !f->waited) return;
    deliver(*f, std::move(f->end));
    g_object_unref(f->process);
    delete f;
}

void read_next(PipeRead* read);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* read = static_cast<PipeRead*>(data);
    Follower* f = read->follower;
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!bytes) {
        ProcessEvent event;
        event.kind = ProcessEvent::Kind::Error;
        event.bytes = error ? error->message : "read failed";
        g_clear_error(&error);
        deliver(*f, std::move(event));
    } else {
        gsize size = 0;
        const auto* data_bytes = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // Zero bytes without an error mean the end of the stream.
        if (size > 0) {
            ProcessEvent event;
            event.kind = read->kind;
            event.bytes.assign(data_bytes, size);
            g_bytes_unref(bytes);
            deliver(*f, std::move(event));
            // The next read starts only after the sink has returned. With one read pending per
            // pipe, its chunks cannot overtake each other.
            read_next(read);
            return;
        }
        g_bytes_unref(bytes);
    }
    delete read;
    --f->open_pipes;
    finish_if_done(f);
}

void read_next(PipeRead* read) {
    g_input_stream_read_bytes_async(read->stream, kReadSize, G_PRIORITY_DEFAULT, nullptr, on_read,
                                    read);
}

void on_wait(GObject* source, GAsyncResult* result, gpointer data) {
    auto* f = static_cast<Follower*>(data);
    GSubprocess* process = G_SUBPROCESS(source);
    GError* error = nullptr;
    // If the wait itself fails, exit code and signal both stay empty, and End is still delivered.
    if (g_subprocess_wait_finish(process, result, &error)) {
        if (g_subprocess_get_if_exited(process))
            f->end.exit_code = g_subprocess_get_exit_status(process);
        else if (g_subprocess_get_if_signaled(process))
            f->end.signal = g_subprocess_get_term_sig(process);
    }
    g_clear_error(&error);
    f->waited = true;
    finish_if_done(f);
}

// Runs in the child between fork and exec, so it makes system calls only. On Linux a nice value
// belongs to the thread; the child's one thread passes it on to every thread the program starts.
void lower_priority(gpointer increment) {
    // -1 is a valid nice value as well as the failure result, so only errno tells them apart, and
    // it must be cleared first.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, 0);
    if (current == -1 && errno != 0) return;
    // An app at 0 with an increment of 10 starts the program at 10. A failure is ignored and the
    // program runs at the inherited priority.
    setpriority(PRIO_PROCESS, 0, current + GPOINTER_TO_INT(increment));
}

} // namespace

std::expected<std::shared_ptr<ChildProcess>, std::string>
spawn_child(const std::vector<std::string>& argv, ProcessEventSink sink, SpawnOptions options) {
    // Borrows the strings' own buffers, so argv must stay unchanged until the spawn; GLib finds
    // the end by the null pointer.
    std::vector<const gchar*> args;
    for (const std::string& a : argv)
        args.push_back(a.c_str());
    args.push_back(nullptr);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
        G_SUBPROCESS_FLAGS_STDERR_PIPE));
    if (options.niceness_increment > 0)
        g_subprocess_launcher_set_child_setup(launcher, lower_priority,
                                              GINT_TO_POINTER(options.niceness_increment), nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    g_object_unref(launcher);
    if (!process) {
        std::string text = error ? error->message : "the process could not be started";
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }
    auto* f = new Follower;
    f->process = G_SUBPROCESS(g_object_ref(process));
    f->sink = std::move(sink);
    // The callbacks run from the main loop, so the caller has its result before the first event
    // can arrive.
    read_next(new PipeRead{f, ProcessEvent::Kind::Stdout, g_subprocess_get_stdout_pipe(process)});
    read_next(new PipeRead{f, ProcessEvent::Kind::Stderr, g_subprocess_get_stderr_pipe(process)});
    g_subprocess_wait_async(process, nullptr, on_wait, f);
    auto child = std::make_shared<ChildProcess>();
    // Takes over the reference the spawn returned, which the handle's destructor releases.
    child->process = process;
    return child;
}

void kill_child(ChildProcess& child) {
    // The follower carries on, so the sink still gets the remaining output and then End.
    g_subprocess_force_exit(child.process);
}
