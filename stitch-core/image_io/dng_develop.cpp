#include "image_io/dng_develop.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image_io/bridge_text.h"
#include "native/decode_bridge.h"
#include "parallel/thread_pool.h"

namespace {

// Set once, before any decode reads it; empty: develop on the calling thread.
std::vector<std::string>& child_command() {
    static std::vector<std::string> command;
    return command;
}

// The child writes its answer to a pipe on this descriptor and, when it can, develops its samples
// straight into a memory file on the next: one hand-over and no copy, where a slice-by-slice
// relay through the pipe makes every slice wait for both processes to be scheduled (seconds on a
// busy machine).
constexpr int kAnswerFd = 3;
constexpr int kSamplesFd = 4;
// Samples relayed through the pipe (when the memory file cannot be sized, e.g. under a file size
// limit) are read and converted a slice at a time.
constexpr size_t kSliceSamples = size_t{1} << 19;
// LibRaw refuses larger sides; a header claiming more is no answer of ours.
constexpr uint64_t kMaxSide = 65535;
// How a develop child ends without its answer, besides a signal: its terminate handler's status
// (an exception escaped LibRaw's OpenMP threads, which under memory pressure is its allocation
// failure), and libgomp's when it cannot start its threads. Both are memory running out. Refused
// arguments end with 2, and an answer the pipe no longer takes with 1: neither reaches a waiting
// parent. In a sanitizer build a report ends it with kChildSanitizerStatus.
constexpr int kChildTerminateStatus = 3;
constexpr int kOpenMpExitStatus = 1;
constexpr int kChildRefusedStatus = 2;

enum class SampleTransport : uint32_t { MemoryFile, Pipe };

// What the child writes to the pipe after its hello; with SampleTransport::Pipe the samples
// follow it there. Both ends are the same program, so the record crosses as it is.
struct ChildAnswer {
    int32_t rc = 0;
    SampleTransport transport = SampleTransport::Pipe;
    BridgeDngImage facts{}; // as facts_of gives them
    char message[kBridgeMessageLength] = {};
};

WorkerError memory_ran_out() {
    return out_of_memory("decoding the source");
}

// The whole conversion on the pool, a stretch of samples per task: each float depends on its
// sample alone, and the fresh float buffer's page faults spread over the cores too.
void unit_floats_on_the_pool(const uint16_t* samples, uint64_t count, float* out) {
    constexpr uint64_t kStretch = uint64_t{1} << 18;
    parallel_for_index(static_cast<size_t>((count + kStretch - 1) / kStretch), [&](size_t i) {
        const uint64_t first = i * kStretch;
        unit_floats_from_u16(samples + first,
                             static_cast<size_t>(std::min(kStretch, count - first)), out + first);
    });
}

// The bridge's failure as the worker's error.
WorkerError bridge_failure(int rc, const char* message, size_t message_len) {
    if (rc == BRIDGE_OUT_OF_MEMORY) return memory_ran_out();
    return dng_decode_failed(text_from_c(message, message_len));
}

// A develop's record without its samples, as the child hands it over: no pointer, and a sample
// count of 0 when there are no samples.
BridgeDngImage facts_of(const BridgeDngImage& img) {
    BridgeDngImage facts = img;
    facts.samples = nullptr;
    if (img.samples == nullptr) facts.sample_count = 0;
    return facts;
}

// The result of a successful develop with these facts, its floats sized but not yet written.
WorkerResult<DevelopedDng> sized_result(const BridgeDngImage& facts) {
    if (facts.width > kMaxSide || facts.height > kMaxSide ||
        facts.sample_count != uint64_t{facts.width} * facts.height * 3) {
        return std::unexpected(dng_decode_failed("LibRaw returned an unexpected sample count"));
    }
    DevelopedDng out;
    out.width = facts.width;
    out.height = facts.height;
    out.iso_speed = facts.iso_speed;
    out.baseline_exposure = facts.baseline_exposure;
    out.camera = camera_text_from_c(facts.camera, sizeof facts.camera);
    out.pixels.resize(facts.sample_count);
    return out;
}

WorkerResult<DevelopedDng> develop_here(const std::string& c_path) {
    BridgeDngImage img{};
    img.baseline_exposure = std::nanf("");
    std::array<char, kBridgeMessageLength> message{};
    const int rc = bridge_develop_dng(c_path.c_str(), &img, message.data(), message.size());
    if (rc != 0) return std::unexpected(bridge_failure(rc, message.data(), message.size()));
    // Freed on every way out, the conversion's allocation failure included.
    struct Release {
        BridgeDngImage& img;
        ~Release() { bridge_free_dng(&img); }
    } release{img};
    auto out = sized_result(facts_of(img));
    if (out) unit_floats_on_the_pool(img.samples, img.sample_count, out->pixels.data());
    return out;
}

// Reads exactly len bytes; false when the pipe ended first (the child is gone) or failed.
bool read_exactly(int fd, void* buffer, size_t len) {
    auto* at = static_cast<uint8_t*>(buffer);
    while (len > 0) {
        const ssize_t n = ::read(fd, at, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool write_exactly(int fd, const void* buffer, size_t len) {
    const auto* at = static_cast<const uint8_t*>(buffer);
    while (len > 0) {
        const ssize_t n = ::write(fd, at, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Where the child's develop puts its samples: straight into the memory file when it can be sized
// (a file size limit refuses it), else on the heap, to go through the pipe.
struct SamplePlace {
    void* mapped = nullptr;
    void* heap = nullptr;
    size_t bytes = 0;

    static void* place(void* context, uint64_t bytes) {
        auto& self = *static_cast<SamplePlace*>(context);
        if (bytes > std::numeric_limits<size_t>::max()) return nullptr;
        self.bytes = static_cast<size_t>(bytes);
        if (::ftruncate(kSamplesFd, static_cast<off_t>(bytes)) == 0) {
            // Its pages made at once: page by page on first write costs more than the develop's
            // own heap does.
            void* mapped = ::mmap(nullptr, self.bytes, PROT_READ | PROT_WRITE,
                                  MAP_SHARED | MAP_POPULATE, kSamplesFd, 0);
            if (mapped != MAP_FAILED) return self.mapped = mapped;
            ::ftruncate(kSamplesFd, 0);
        }
        return self.heap = std::malloc(self.bytes);
    }
    ~SamplePlace() {
        if (mapped != nullptr) ::munmap(mapped, bytes);
        std::free(heap);
    }
};

// Descriptors of a started child; the child is reaped (killed first) when the record goes.
struct Child {
    pid_t pid = -1;
    int answer_fd = -1;
    int samples_fd = -1;

    // Closes the descriptors and waits for the child to end, killing it first when `kill_first`;
    // returns its wait status.
    int reap(bool kill_first) {
        for (int* fd : {&answer_fd, &samples_fd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        int status = 0;
        if (pid < 0) return status;
        if (kill_first) ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return status;
    }
    ~Child() { reap(true); }
};

// fd moved to a descriptor of at least kSamplesFd + 1 (close-on-exec), so the child's dup2 onto
// kAnswerFd and kSamplesFd cannot overwrite one source with the other. -1 on failure; fd is
// closed either way.
int above_child_descriptors(int fd) {
    if (fd < 0 || fd > kSamplesFd) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kSamplesFd + 1);
    ::close(fd);
    return moved;
}

// The environment a develop child starts with: the worker's own. In a sanitizer build, the
// sanitizers' exit status for a report is the child's own (kChildSanitizerStatus): its standard
// error goes nowhere, and their default status would read as libgomp's, so a report inside LibRaw
// would pass for memory running out.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
        env.emplace_back(*entry);
#if defined(__SANITIZE_ADDRESS__)
    const std::string exit_status = "exitcode=" + std::to_string(kChildSanitizerStatus);
    for (const std::string_view name : {"ASAN_OPTIONS=", "UBSAN_OPTIONS="}) {
        // Later options win, so the status goes last, after whatever options were set.
        const auto set = std::find_if(env.begin(), env.end(),
                                      [&](const std::string& e) { return e.starts_with(name); });
        if (set != env.end())
            *set += ":" + exit_status;
        else
            env.push_back(std::string(name) + exit_status);
    }
#endif
    return env;
}

// Starts the develop child of c_path. An errno value when it could not be started.
std::optional<int> start_child(const std::string& c_path, Child& child) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
    const int answer_read = above_child_descriptors(pipe_fds[0]);
    const int answer_write = above_child_descriptors(pipe_fds[1]);
    const int samples = above_child_descriptors(::memfd_create("dng samples", MFD_CLOEXEC));
    const int saved_errno = errno;
    if (answer_read < 0 || answer_write < 0 || samples < 0) {
        for (int fd : {answer_read, answer_write, samples})
            if (fd >= 0) ::close(fd);
        return saved_errno;
    }
    const std::string parent = std::to_string(::getpid());
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The copies on 3 and 4 lose close-on-exec; every other descriptor of the worker stays
    // behind. Nothing the child or its libraries print may reach the worker's event stream, nor
    // its standard error: a child's end is the worker's to report.
    posix_spawn_file_actions_adddup2(&actions, answer_write, kAnswerFd);
    posix_spawn_file_actions_adddup2(&actions, samples, kSamplesFd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, kSamplesFd + 1);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::vector<std::string>& command = child_command();
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    for (const char* word : {kDngDevelopChildArgument, parent.c_str(), c_path.c_str()})
        argv.push_back(const_cast<char*>(word));
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment();
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(answer_write);
    if (rc != 0) {
        ::close(answer_read);
        ::close(samples);
        return rc;
    }
    child.pid = pid;
    child.answer_fd = answer_read;
    child.samples_fd = samples;
    return std::nullopt;
}

// The samples the child left in the memory file, converted; false when the file is not what the
// answer says.
bool convert_from_memory_file(int fd, uint64_t sample_count, float* out) {
    const uint64_t bytes = sample_count * sizeof(uint16_t);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < bytes) return false;
    if (bytes == 0) return true;
    void* mapped = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    unit_floats_on_the_pool(static_cast<const uint16_t*>(mapped), sample_count, out);
    ::munmap(mapped, bytes);
    return true;
}

// The samples relayed through the pipe, converted a slice at a time; false when the pipe ended
// early.
bool convert_from_pipe(int fd, uint64_t sample_count, float* out) {
    std::vector<uint16_t> slice(std::min<uint64_t>(sample_count, kSliceSamples));
    for (uint64_t done = 0; done < sample_count;) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(sample_count - done, kSliceSamples));
        if (!read_exactly(fd, slice.data(), n * sizeof(uint16_t))) return false;
        unit_floats_from_u16(slice.data(), n, out + done);
        done += n;
    }
    return true;
}

enum class FirstWords {
    Hello, // the program started is a develop child of this one
    None,  // the pipe ended first: the program ended before its hello
    Other, // the program is no develop child
};

FirstWords first_words(int fd) {
    char words[kDngDevelopChildHello.size()];
    if (!read_exactly(fd, words, sizeof words)) return FirstWords::None;
    return std::string_view(words, sizeof words) == kDngDevelopChildHello ? FirstWords::Hello
                                                                          : FirstWords::Other;
}

// A child that ended before its whole answer, told by its wait status. The kernel's kill (its
// out-of-memory killer), the child's terminate status and libgomp's exit are memory running out;
// any other end is the decoder stopping on this file (a crash inside LibRaw).
WorkerError ended_without_answer(int status, const std::string& c_path) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return memory_ran_out();
    if (WIFEXITED(status) &&
        (WEXITSTATUS(status) == kChildTerminateStatus || WEXITSTATUS(status) == kOpenMpExitStatus))
        return memory_ran_out();
    const std::string how = WIFSIGNALED(status)
                                ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status));
    return dng_decode_failed("the decoder stopped while developing " + c_path + " (" + how + ")");
}

WorkerResult<DevelopedDng> develop_in_child(const std::string& c_path) {
    Child child;
    if (const std::optional<int> failed = start_child(c_path, child)) {
        // Without /proc (or with the program gone) no child can be had: develop here, as a
        // program without children does. Lacking the resources to start one is running out of
        // memory like any other.
        if (*failed == EAGAIN || *failed == ENOMEM || *failed == EMFILE || *failed == ENFILE)
            return std::unexpected(memory_ran_out());
        return develop_here(c_path);
    }
    switch (first_words(child.answer_fd)) {
    case FirstWords::Hello:
        break;
    case FirstWords::Other:
        // Not a develop child: none can be had.
        child.reap(true);
        return develop_here(c_path);
    case FirstWords::None: {
        // The pipe ends only with the program, so waiting for it returns at once. Ended by a
        // signal (the kernel's kill under memory pressure, or one from outside), it is told like
        // any child that ended without its answer: developing here instead would bring back the
        // very end the child exists to contain. Only a program that exits without a word (one
        // that could not be loaded, or that is no develop child) means no child can be had.
        const int status = child.reap(false);
        if (WIFSIGNALED(status)) return std::unexpected(ended_without_answer(status, c_path));
        return develop_here(c_path);
    }
    }
    ChildAnswer answer;
    // An answer or samples that never arrive whole mean the child ended first; the pipe ends
    // only with the child, so waiting for it returns at once.
    if (!read_exactly(child.answer_fd, &answer, sizeof answer))
        return std::unexpected(ended_without_answer(child.reap(false), c_path));
    if (answer.rc != 0) {
        child.reap(false);
        return std::unexpected(bridge_failure(answer.rc, answer.message, sizeof answer.message));
    }
    auto out = sized_result(answer.facts);
    if (!out) return out;
    const uint64_t count = answer.facts.sample_count;
    const bool converted =
        answer.transport == SampleTransport::MemoryFile
            ? convert_from_memory_file(child.samples_fd, count, out->pixels.data())
            : convert_from_pipe(child.answer_fd, count, out->pixels.data());
    if (!converted) return std::unexpected(ended_without_answer(child.reap(false), c_path));
    child.reap(false);
    return out;
}

// Run by hand (any other shape, parent or descriptors): says why on standard error, touching
// nothing else.
int refuse_to_develop(const std::string& why) {
    const std::string line =
        std::string("gorvane: ") + kDngDevelopChildArgument + ": " + why + "\n";
    write_exactly(STDERR_FILENO, line.data(), line.size());
    return kChildRefusedStatus;
}

bool is_pipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// A file of memfd_create: /proc names it "/memfd:<name>", and only memory files take seals (a
// disk file at a path that begins alike does not).
bool is_memory_file(int fd) {
    char link[64];
    const std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(fd_path.c_str(), link, sizeof link);
    return n > 0 && std::string_view(link, static_cast<size_t>(n)).starts_with("/memfd:") &&
           ::fcntl(fd, F_GET_SEALS) >= 0;
}

} // namespace

void develop_dngs_in_child_processes(std::vector<std::string> command) {
    child_command() = std::move(command);
}

std::vector<std::string> command_to_start_this_program() {
    // The kernel loads a dynamic program's loader beside it and names the loader's base address;
    // when the loader itself was started, with the program's path as its argument, there is none,
    // and the loader has told the program (AT_EXECFN) the path it was given.
    const auto started_as = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (::getauxval(AT_BASE) == 0 && started_as != nullptr) return {"/proc/self/exe", started_as};
    return {"/proc/self/exe"};
}

bool is_dng_develop_child(std::span<char* const> arguments) {
    return !arguments.empty() && std::strcmp(arguments[0], kDngDevelopChildArgument) == 0;
}

int run_dng_develop_child(std::span<char* const> arguments) {
    if (arguments.size() != 3 || !is_dng_develop_child(arguments))
        return refuse_to_develop("expects exactly a parent process id and a DNG path; it is how "
                                 "the worker starts its DNG develop process");
    // Dies with the worker's thread that waits for it (a killed worker leaves no develop
    // running); a worker that already went before this line is caught by the check.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(::getppid()) != arguments[1])
        return refuse_to_develop(std::string("process ") + arguments[1] + " is not its parent");
    if (!is_pipe(kAnswerFd)) return refuse_to_develop("descriptor 3 is not a pipe");
    if (!is_memory_file(kSamplesFd)) return refuse_to_develop("descriptor 4 is not a memory file");
    // An exception escaping LibRaw's OpenMP threads (its allocation failure) ends the child with
    // a status of its own instead of abort's message and core file: the parent reports it.
    std::set_terminate([] { ::_exit(kChildTerminateStatus); });
    // Nor does any other end of the child leave a core file, or a crash report of the program.
    ::prctl(PR_SET_DUMPABLE, 0);
    // A file size limit refuses the memory file with an error instead of ending the child.
    std::signal(SIGXFSZ, SIG_IGN);
    if (!write_exactly(kAnswerFd, kDngDevelopChildHello.data(), kDngDevelopChildHello.size()))
        return 1;
    ChildAnswer answer;
    BridgeDngImage img{};
    img.baseline_exposure = std::nanf("");
    SamplePlace place;
    answer.rc = bridge_develop_dng_into(arguments[2], SamplePlace::place, &place, &img,
                                        answer.message, sizeof answer.message);
    const bool developed = answer.rc == 0 && img.samples != nullptr;
    if (!developed) ::ftruncate(kSamplesFd, 0);
    answer.facts = facts_of(img);
    answer.transport = developed && img.samples == place.mapped ? SampleTransport::MemoryFile
                                                                : SampleTransport::Pipe;
    bool written = write_exactly(kAnswerFd, &answer, sizeof answer);
    if (written && answer.transport == SampleTransport::Pipe)
        written =
            write_exactly(kAnswerFd, img.samples, answer.facts.sample_count * sizeof(uint16_t));
    ::close(kAnswerFd);
    ::close(kSamplesFd);
    return written ? 0 : 1;
}

WorkerResult<DevelopedDng> develop_dng(const std::string& c_path) {
    try {
        return child_command().empty() ? develop_here(c_path) : develop_in_child(c_path);
    } catch (const std::bad_alloc&) {
        return std::unexpected(memory_ran_out());
    }
}

void unit_floats_from_u16(const uint16_t* samples, size_t count, float* out) {
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(samples[i]) / 65535.0f;
}
