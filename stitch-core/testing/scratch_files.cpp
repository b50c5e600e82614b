/*
 * Test file helpers that keep fixtures inside one temporary folder whose lifetime is that of its
 * object. The folder's path is set once creation succeeds, and writes into it go through the
 * general byte writer, whose error text is printed before aborting. Text reading is built on the
 * byte reader.
 */
#include "testing/scratch_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <stdlib.h>

ScratchDir::ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X's in place, so the pattern must be a mutable string; an empty
    // TMPDIR counts as unset.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orb-fixture-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        // An empty path would send fixtures to the root folder; stop the test program instead.
        std::fprintf(stderr, "ScratchDir: cannot create %s: %s\n", pattern.c_str(),
                     std::strerror(errno));
        std::abort();
    }
    path = pattern;
}

ScratchDir::~ScratchDir() {
    if (path.empty()) return;
    std::error_code ec;
    // The error_code overload reports filesystem errors without throwing, which would terminate
    // the program from a destructor.
    std::filesystem::remove_all(path, ec);
}

std::string ScratchDir::write(std::string_view name, const std::vector<uint8_t>& bytes) const {
    const std::string target = file(name);
    if (auto ok = write_file_bytes(target, bytes); !ok) {
        std::fprintf(stderr, "ScratchDir: %s\n", ok.error().c_str());
        std::abort();
    }
    return target;
}

std::expected<void, std::string> write_file_bytes(const std::string& path,
                                                  const std::vector<uint8_t>& data) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wbe"), std::fclose);
    if (!f) return std::unexpected("cannot create " + path + ": " + std::strerror(errno));
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f.get()) != data.size()) {
        return std::unexpected("cannot write " + path + ": " + std::strerror(errno));
    }
    // Buffered bytes may reach the disk only at close, so a full disk can show up first here.
    // release() keeps the deleter from closing the file a second time.
    if (std::fclose(f.release()) != 0) {
        return std::unexpected("cannot close " + path + ": " + std::strerror(errno));
    }
    return {};
}

void write_file_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path) {
    // One block read: a character-wise copy of a panorama takes seconds under the sanitizers.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    // Opening with ate puts the position at the end, so tellg gives the size.
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Keeps only the bytes actually read, should the file have shrunk meanwhile.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

std::string read_file_text(const std::filesystem::path& path) {
    const auto bytes = read_file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Scans pairs such as "syscr: 42", which yields 42. Reading the file itself makes read calls, so
// the difference between two results includes some of this function's own.
std::optional<uint64_t> read_calls_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "syscr:") return value;
    return std::nullopt;
}
