#pragma once

// Developing a DNG to unit floats, on the calling thread or in a child process of its own.
//
// LibRaw demosaics on OpenMP threads: its allocation failure there cannot be caught and ends the
// process (std::terminate), as does libgomp when it cannot start its threads (exit(1)). In a
// child, either ends only the child, and the caller answers that memory ran out. The child is
// this very program started again the way it was started (through /proc/self/exe, never looked
// up on PATH), told by kDngDevelopChildArgument what to develop; it says kDngDevelopChildHello on
// its answer pipe once it knows its parent started it, hands back the bridge's answer through
// that pipe and the samples in a memory file (through the pipe too when no memory file can be
// sized), and dies with the thread that started it. A child that ends before its answer, before
// or after its hello, is answered by how it ended. Only when no child can be had (no /proc, a
// program that cannot be started again, or one that exits without the hello) is the DNG
// developed on the calling thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/pixel_buffer.h"
#include "protocol/worker_error.h"

// The first argument of a develop child: "<program> --develop-dng-child <parent pid> <path>".
inline constexpr const char* kDngDevelopChildArgument = "--develop-dng-child";
// A develop child's first words on its answer pipe (descriptor 3), before it develops anything.
inline constexpr std::string_view kDngDevelopChildHello = "gorvane dng develop child";
// In a sanitizer build, the exit status a sanitizer's report gives a develop child (their own
// default, 1, is libgomp's, which reads as memory running out).
inline constexpr int kChildSanitizerStatus = 4;

// From now on this process develops DNGs in child processes started by `command`: the program
// command[0], executed as named (never looked up on PATH), with the arguments command[1..] before
// the child's own; the program's entry must answer the child's arguments with
// run_dng_develop_child. The worker passes command_to_start_this_program(). Called before any
// decode starts; with an empty command (and without a call), DNGs are developed on the calling
// thread.
void develop_dngs_in_child_processes(std::vector<std::string> command);

// The command that starts this very program again: "/proc/self/exe", the very file running (even
// if replaced since), found without any lookup. When the program was started through its dynamic
// loader, /proc/self/exe is that loader, and the command is the loader with the program's path as
// the loader was given it (relative to the same working directory, which the worker keeps), so a
// child starts as the worker did.
std::vector<std::string> command_to_start_this_program();

// Whether the arguments (without the program name) start with kDngDevelopChildArgument: they are
// then the develop child's, whatever follows, and nothing else of the worker runs.
bool is_dng_develop_child(std::span<char* const> arguments);

// The child's whole work: develops the DNG its arguments name and writes the answer to
// descriptor 3. Returns the process's exit status: 0 whenever an answer was written; 2, with the
// reason on standard error and no descriptor touched, when the arguments are not exactly
// "--develop-dng-child <parent pid> <path>", the pid is not its parent's, descriptor 3 is not a
// pipe or descriptor 4 not a memory file (run by hand).
int run_dng_develop_child(std::span<char* const> arguments);

// A developed DNG: the bridge's facts and its samples as unit floats.
struct DevelopedDng {
    uint32_t width = 0;
    uint32_t height = 0;
    float iso_speed = 0.0f;
    float baseline_exposure = 0.0f; // NaN when the file has none
    std::optional<std::string> camera;
    PixelBuffer<float> pixels; // width * height * 3, each sample / 65535
};

// Develops the DNG at c_path (no NUL inside) as bridge_develop_dng does, in a child process when
// this process asked for that. Errors: DngDecode with the bridge's message; OutOfMemory
// ("decoding the source") when memory ran out in the bridge or LibRaw, or the child ended without
// an answer by the kernel's kill, LibRaw's allocation failure or libgomp's exit, or could not be
// started for lack of resources; DngDecode naming c_path and how the child ended when it ended
// without an answer in any other way (a crash in LibRaw, or in a sanitizer build a sanitizer's
// report, kChildSanitizerStatus).
WorkerResult<DevelopedDng> develop_dng(const std::string& c_path);

// out[i] = samples[i] / 65535 in single precision, for count samples.
void unit_floats_from_u16(const uint16_t* samples, size_t count, float* out);
