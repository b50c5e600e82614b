#pragma once

// Files for the tests: a scratch folder that cleans up after itself, and whole-file reads and
// writes. Nothing throws except allocation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A fresh empty folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
// Failing to create it aborts the program: fixtures must never land elsewhere.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(std::string_view name) const { return (path / name).string(); }
    // Writes the bytes to file(name) and returns that path; a failure aborts the program, as a
    // fixture that is not there would only fail later and less clearly.
    std::string write(std::string_view name, const std::vector<uint8_t>& bytes) const;
};

std::expected<void, std::string> write_file_bytes(const std::string& path,
                                                  const std::vector<uint8_t>& bytes);
void write_file_text(const std::filesystem::path& path, const std::string& text);
// The whole file; empty when it cannot be read.
std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path);
std::string read_file_text(const std::filesystem::path& path);

// The read system calls (read, pread and their kin) this process has made so far, as the kernel
// counts them in /proc/self/io; nullopt where it gives no count.
std::optional<uint64_t> read_calls_so_far();
