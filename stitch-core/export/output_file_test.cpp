/*
 * Drives a temporary export file through its life: claimed and locked, written, finished, then
 * moved to the destination or removed. Real files in a scratch folder stand in for what other
 * writers leave behind, such as dead leftovers, live locks and swapped names. An flock belongs to
 * the open file description, not to the process, so a second open of the same file competes for
 * the lock and one test process can play both writers.
 */
#include "export/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "export/export_test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kBusy = "Another export is writing to the same destination; wait for it to "
                          "finish or choose another file name";
// Repeats the message of output_file.cpp, whose constant is local to that file; a change of
// wording has to be made in both places.
const std::string kReplaced = "The temporary export file was replaced or removed while it was "
                              "written; the destination was left unchanged";

// Another writer's hold on a file: an open descriptor with the exclusive lock.
struct Holder {
    int fd = -1;
    explicit Holder(const fs::path& path) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        // LOCK_NB turns an unexpected competing lock into a test failure instead of a hang.
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    // Closing the only descriptor releases the lock, so the scope of a Holder is the lifetime of
    // the other writer.
    ~Holder() { ::close(fd); }
};

// Probes by trying to take the lock. A lock it does obtain goes away with the close, so the probe
// leaves nothing held; a file that cannot be opened counts as unlocked.
bool locked_by_someone(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

WorkerResult<void> write_text(OutputFile& file, std::string_view text) {
    return write_bytes(file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

} // namespace

TEST(TemporaryFile, RemovesLeftoversNobodyHolds) {
    struct Case {
        const char* name;
        void (*plant)(const fs::path& at, const fs::path& dir);
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"dead writer's file",
         [](const fs::path& at, const fs::path&) { write_file_text(at, "half"); }},
        {"link",
         [](const fs::path& at, const fs::path& dir) {
             write_file_text(dir / "victim", "precious");
             fs::create_symlink(dir / "victim", at);
         }},
        {"empty folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path temp = dir.path / ".p.tif.part";
        c.plant(temp, dir.path);
        auto file = claim_temporary_file(temp.string());
        ASSERT_TRUE(file) << format_worker_error(file.error());
        // symlink_status does not follow links, so a link left at the name would fail here even
        // though its target is a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temp)));
        EXPECT_EQ(fs::file_size(temp), 0u);
        EXPECT_TRUE(locked_by_someone(temp));
        // Only the link case creates this file. Its text must survive, which shows that the link
        // itself was removed and not written through.
        if (fs::exists(dir.path / "victim")) {
            EXPECT_EQ(read_file_text(dir.path / "victim"), "precious");
        }
    }
}

TEST(TemporaryFile, ALiveWritersFileIsNeitherRemovedNorShared) {
    ScratchDir dir;
    const fs::path temp = dir.path / ".p.tif.part";
    write_file_text(temp, "someone else's half-written panorama");
    {
        // The inner scope ends the other writer's lock before the second claim, which must then
        // succeed on the very same file.
        Holder other(temp);
        auto file = claim_temporary_file(temp.string());
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().kind, WorkerErrorKind::Io);
        EXPECT_EQ(file.error().detail, kBusy);
        EXPECT_EQ(read_file_text(temp), "someone else's half-written panorama");
    }
    // Released (its writer ended): now a leftover.
    EXPECT_TRUE(claim_temporary_file(temp.string()));
}

TEST(TemporaryFile, PublishesOnlyTheFileThisWriterWrote) {
    struct Case {
        const char* name;
        bool replace; // another file now sits at the name; otherwise the name is gone
    };
    for (const Case c : {Case{"replaced", true}, Case{"removed", false}}) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path temp = dir.path / ".p.png.part";
        const fs::path dest = dir.path / "p.png";
        write_file_text(dest, "old panorama");
        auto file = claim_temporary_file(temp.string());
        ASSERT_TRUE(file);
        ASSERT_TRUE(write_text(*file, "mine"));
        // Removing the name leaves the open file alive, so finishing it still succeeds. Its inode
        // also stays in use, so the file planted next cannot get the same number and pass the
        // identity check.
        fs::remove(temp);
        if (c.replace) write_file_text(temp, "theirs, unfinished");
        ASSERT_TRUE(finish_output_file(*file));
        auto moved = move_claimed_file(*file, dest.string());
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().kind, WorkerErrorKind::Io);
        EXPECT_EQ(moved.error().detail, kReplaced);
        EXPECT_EQ(read_file_text(dest), "old panorama");
        // Cleaning up after a failure never removes the other file either.
        remove_claimed_file(*file);
        // The refused move has already released the lock and the folder descriptor, and without
        // them remove_claimed_file skips the unlink. The planted file therefore stays, and a
        // missing name stays missing.
        EXPECT_EQ(fs::exists(temp), c.replace);
    }
}

// A finished file that cannot take the destination's place is removed, not left hidden beside
// it; the old destination stays.
TEST(TemporaryFile, AFailedMoveRemovesTheFile) {
    struct Case {
        const char* name;
        const char* destination; // inside the scratch folder
        void (*plant)(const fs::path& destination);
        std::string expected;
    };
    // Both obstacles make renameat itself fail, after the identity check has passed: a file cannot
    // replace a directory, and a missing parent folder cannot be entered.
    const Case cases[] = {
        {"a folder with files stands at the destination", "p.png",
         [](const fs::path& d) {
             fs::create_directory(d);
             write_file_text(d / "inside", "kept");
         },
         "I/O error: Is a directory (os error 21)"},
        {"the destination's folder is gone", "gone/p.png", [](const fs::path&) {},
         "I/O error: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path temp = dir.path / ".p.png.part";
        const fs::path dest = dir.path / c.destination;
        c.plant(dest);
        auto file = claim_temporary_file(temp.string());
        ASSERT_TRUE(file);
        ASSERT_TRUE(write_text(*file, "new panorama"));
        ASSERT_TRUE(finish_output_file(*file));
        auto moved = move_claimed_file(*file, dest.string());
        ASSERT_FALSE(moved);
        EXPECT_EQ(format_worker_error(moved.error()), c.expected);
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
        // The failure path must let go of the lock too, after unlinking the name it protects.
        EXPECT_EQ(file->lock_fd, -1);
    }
}

TEST(TemporaryFile, MovesAndReleases) {
    ScratchDir dir;
    const fs::path temp = dir.path / ".p.png.part";
    const fs::path dest = dir.path / "p.png";
    write_file_text(dest, "old panorama");
    auto file = claim_temporary_file(temp.string());
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_text(*file, "new panorama"));
    // Finishing closes fd while lock_fd, a duplicate, keeps the lock. The move then closes the
    // last descriptor; with fd still open the lock would outlast the move.
    ASSERT_TRUE(finish_output_file(*file));
    ASSERT_TRUE(move_claimed_file(*file, dest.string()));
    EXPECT_EQ(read_file_text(dest), "new panorama");
    EXPECT_FALSE(fs::exists(temp));
    // The lock follows the file and not its name, so a descriptor leaked by the move would show up
    // under the destination.
    EXPECT_FALSE(locked_by_someone(dest));
}
