#pragma once

// Starting a side program with its three standard streams on pipes, and following it from the
// main loop. Callers never see the toolkit's types.
//
// Events reach the sink on the thread of the main context, in this order: output chunks of
// either pipe as they are read (each pipe's chunks in order, every byte once), an Error when a
// pipe cannot be read (that pipe then counts as ended), and, once both pipes have ended and the
// process has exited, exactly one End, after which the sink is released. Both pipes are always
// read to their end, so a chatty program never blocks on a full pipe.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ProcessEvent {
    enum class Kind : uint8_t { Stdout, Stderr, Error, End };
    Kind kind = Kind::End;
    std::string bytes;            // Stdout/Stderr: the chunk; Error: the error's text
    std::optional<int> exit_code; // End: when the process exited normally
    std::optional<int> signal;    // End: when a signal ended it
};

// How the program runs beside the app.
struct SpawnOptions {
    // Added to the app's nice value in the program before it starts (the system caps the sum
    // at 19): a program that keeps every core busy then leaves the app its share of them. 0 runs
    // it at the app's priority.
    int niceness_increment = 0;
};

// The handle of a started process. Dropping the last reference closes the program's standard
// input and does not stop it.
struct ChildProcess;

using ProcessEventSink = std::function<void(ProcessEvent)>;

// argv[0] is the program's path, used as given (never looked up in PATH). The child inherits
// the working folder and the environment. Fails with the system's text.
std::expected<std::shared_ptr<ChildProcess>, std::string>
spawn_child(const std::vector<std::string>& argv, ProcessEventSink sink, SpawnOptions options = {});

// Forced termination; the program gets no chance to finish its step. Killing a process that
// has already ended does nothing.
void kill_child(ChildProcess& child);
