// The file-access layer as the wave reader and the text store use it: reading
// with an explicit file pointer, and whole-file reads and replacements that
// refuse a file held by another opener, never block, and never replace what
// is not an ordinary file. Both backends must behave alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "OTFileAccess.h"
#include "OTFileHolds.h"
#include "ot_test_support.h"

#if !defined(_WIN32)
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

// A file held elsewhere for the whole of a test is waited for only briefly:
// the wait's bound is what such a test would otherwise spend.
struct ShortBusyWait {
    ShortBusyWait() : saved(otfile::g_busy_wait_ms.exchange(50)) {}
    ~ShortBusyWait() { otfile::g_busy_wait_ms.store(saved); }
    int saved;
};

using otfile::ReadableFile;
using otfile::WholeFileResult;
using Origin = otfile::ReadableFile::Origin;

using ottest::FileHolder;

using ottest::FolderEntries;

// Exercises the file-access layer against real files in a temporary folder. ReadableFile is
// opened, read and moved through an explicit pointer, while the whole-file functions read,
// replace, create or delete by path. Most write tests check both the bytes and the folder's
// entries, because a replacement that leaves a temporary file or an unwanted backup counts as a
// failure too. Several tests put something in the way first, such as a holder, a read-only flag, a
// link or a special file, and check that it survives or is followed as intended.
std::string ReadAt(ReadableFile& file, uint32_t count) {
    std::string bytes(count, '\0');
    uint32_t got = 0;
    // Reaching the end of the file is still success, so the count in got, and not the result,
    // tells how much arrived. The string is then cut to that length.
    EXPECT_TRUE(file.read(&bytes[0], count, &got));
    bytes.resize(got);
    return bytes;
}

TEST(ReadableFile, OpensOnlyAnExistingFile) {
    ottest::TempDir dir;
    ReadableFile file;
    // The same object is used after each failed open, so a failure must leave it closed and
    // reusable.
    for (const std::string& path : {std::string(), dir.File("missing.wav"), dir.Path().string()}) {
        EXPECT_FALSE(file.open(path.c_str())) << "'" << path << "'";
        EXPECT_FALSE(file.isOpen());
    }
    // Starts at a value other than 0, so that the check below proves the failed read wrote the
    // count.
    uint32_t got = 7;
    char byte;
    EXPECT_FALSE(file.read(&byte, 1, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(file.seek(0, Origin::Current), -1);
}

TEST(ReadableFile, ReadsAndMovesTheFilePointer) {
    ottest::TempDir dir;
    const std::string path = dir.File("ten.bin");
    ottest::WriteFile(path, "0123456789");
    ReadableFile file;
    ASSERT_TRUE(file.open(path.c_str()));
    EXPECT_TRUE(file.isOpen());

    EXPECT_EQ(ReadAt(file, 4), "0123");
    // Moving by 0 from the current place is how the position is asked for; here it is 4 after four
    // bytes read.
    EXPECT_EQ(file.seek(0, Origin::Current), 4);
    EXPECT_EQ(file.seek(2, Origin::Begin), 2);
    EXPECT_EQ(ReadAt(file, 3), "234");
    // The last read ended at 5, and 5 - 2 = 3. The next read asks for 100 bytes and gets the 7
    // that remain.
    EXPECT_EQ(file.seek(-2, Origin::Current), 3);
    EXPECT_EQ(ReadAt(file, 100), "3456789");  // a short read at the end
    EXPECT_EQ(ReadAt(file, 4), "");           // at the end: success with no bytes

    // Past the end is allowed and reads nothing; before the start is refused.
    EXPECT_EQ(file.seek(25, Origin::Begin), 25);
    EXPECT_EQ(ReadAt(file, 4), "");
    // A refused move returns -1, which cannot be confused with a position since those start at 0.
    EXPECT_EQ(file.seek(-1, Origin::Begin), -1);

    // Offsets beyond 32 bits neither wrap nor truncate.
    const int64_t distant = (int64_t{5} << 30) + 3;
    EXPECT_EQ(file.seek(distant, Origin::Begin), distant);
    EXPECT_EQ(file.seek(0, Origin::Current), distant);
    // Moves back by a distance that also needs more than 32 bits: distant - distant + 1 = 1, so
    // the read starts at the second byte.
    EXPECT_EQ(file.seek(-distant + 1, Origin::Current), 1);
    EXPECT_EQ(ReadAt(file, 2), "12");

    file.close();
    EXPECT_FALSE(file.isOpen());
    // Closing puts the object back into the state before the first open, where a seek returns -1.
    EXPECT_EQ(file.seek(0, Origin::Begin), -1);
}

TEST(ReadableFile, SharesTheFileWithOtherReadersAndWriters) {
    ottest::TempDir dir;
    const std::string path = dir.File("shared.bin");
    ottest::WriteFile(path, "abcdef");
    ReadableFile first, second;
    ASSERT_TRUE(first.open(path.c_str()));
    ASSERT_TRUE(second.open(path.c_str()));
    EXPECT_EQ(ReadAt(first, 2), "ab");
    EXPECT_EQ(ReadAt(second, 3), "abc");  // each has its own file pointer
    {
        // Opening for append has to succeed while both readers hold the file. The inner block
        // closes the stream, which flushes it, before the next read.
        std::ofstream writer(path, std::ios::binary | std::ios::app);
        ASSERT_TRUE(writer.is_open());
        writer << "gh";
    }
    // This reader stood at 2 and opened the file when it was six bytes long, yet it sees the
    // appended bytes. A length remembered from the open would cut the result to "cdef".
    EXPECT_EQ(ReadAt(first, 10), "cdefgh");
}

TEST(WholeFile, ReadGivesEveryByte) {
    ottest::TempDir dir;
    std::string large(70000, '\0');
    // The second term shifts the pattern slowly, so it does not simply repeat every 256 bytes and
    // a block that is lost, doubled or misplaced shows up.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
    // The cases cover an empty file, line ends that must not be translated, and a zero byte and a
    // 0xFF byte that must not end the read. The explicit length 7 keeps the zero byte from cutting
    // the literal short.
    const std::string cases[] = {std::string(), std::string("a;\r\n"), std::string("x\0y\r\n\xff;", 7), large};
    for (const std::string& bytes : cases) {
        const std::string path = dir.File("whole.txt");
        ottest::WriteFile(path, bytes);
        // Old text in the output must be replaced, not appended to, even when the file is empty.
        std::string contents = "left over";
        ASSERT_EQ(otfile::readWholeFile(path.c_str(), &contents), WholeFileResult::Ok) << bytes.size();
        EXPECT_EQ(contents, bytes);
    }
}

TEST(WholeFile, ReadRefusesWhatIsNotAnExistingFile) {
    ottest::TempDir dir;
    for (const std::string& path : {std::string(), dir.File("missing.txt"), dir.Path().string()}) {
        std::string contents = "left over";
        EXPECT_EQ(otfile::readWholeFile(path.c_str(), &contents), WholeFileResult::CannotOpen) << "'" << path << "'";
        // A failed read clears the output, so a caller cannot take old text for the file's
        // contents.
        EXPECT_EQ(contents, "");
    }
}

TEST(WholeFile, WriteCreatesAndReplacesLeavingNoTemporaryFile) {
    ottest::TempDir dir;
    const std::string path = dir.File("bank.txt");
    // A shorter content follows a longer one, so bytes left from the earlier version would show.
    // The last step replaces the file with an empty one, which is still a success.
    const std::string sequence[] = {"first;\r\n", "a much longer second content;\r\n", "3;\r\n", ""};
    for (const std::string& bytes : sequence) {
        ASSERT_TRUE(otfile::writeWholeFile(path.c_str(), bytes.data(), bytes.size())) << bytes;
        EXPECT_EQ(ottest::ReadFile(path), bytes);
        EXPECT_EQ(std::filesystem::file_size(path), bytes.size());
        EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"bank.txt"});
    }
}

TEST(WholeFile, WriteFailsWhereNoFileCanBeReplaced) {
    ottest::TempDir dir;
    // The parent folder does not exist and must not be made for the caller.
    const std::string into_missing = (dir.Path() / "no-such-folder" / "bank.txt").string();
    EXPECT_FALSE(otfile::writeWholeFile(into_missing.c_str(), "x", 1));
    EXPECT_FALSE(otfile::writeWholeFile("", "x", 1));

    const std::filesystem::path folder = dir.Path() / "folder";
    std::filesystem::create_directory(folder);
    EXPECT_FALSE(otfile::writeWholeFile(folder.string().c_str(), "x", 1));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // Confirms both refusals at once: the missing folder was not created, and no temporary file
    // stayed beside the existing one.
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"folder"});
}

TEST(WholeFile, HeldFileIsNeitherReadNorReplaced) {
    ottest::TempDir dir;
    const std::string path = dir.File("bank.txt");
    const std::string old_bytes = "old;\r\n";
    ottest::WriteFile(path, old_bytes);

    const ShortBusyWait short_wait;
    FileHolder holder(path);
    ASSERT_TRUE(holder.Held());
    std::string contents;
    EXPECT_EQ(otfile::readWholeFile(path.c_str(), &contents), WholeFileResult::CannotOpen);
    EXPECT_FALSE(otfile::writeWholeFile(path.c_str(), "new;\r\n", 6));
    holder.Release();

    EXPECT_EQ(ottest::ReadFile(path), old_bytes);
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"bank.txt"});
    EXPECT_TRUE(otfile::writeWholeFile(path.c_str(), "new;\r\n", 6));
    EXPECT_EQ(ottest::ReadFile(path), "new;\r\n");
}

TEST(FileDeletion, DeletesOnlyAnExistingFile) {
    ottest::TempDir dir;
    const std::string path = dir.File("bank.txt");
    ottest::WriteFile(path, "a;\r\n");
    EXPECT_TRUE(otfile::deleteFile(path.c_str()));
    EXPECT_FALSE(std::filesystem::exists(path));
    // The file is gone by now, so a second deletion reports failure and does not count as done.
    EXPECT_FALSE(otfile::deleteFile(path.c_str()));
    EXPECT_FALSE(otfile::deleteFile(""));
}

// ---------------------------------------------------------------- what is not an ordinary file

namespace fs = std::filesystem;

struct SpecialFile {
    const char* what;
    std::string path;
    // The type expected to remain at the path after the attempts.
    fs::file_type type;
};

// A folder, and where the system allows them, a FIFO and a device node made in `dir`.
std::vector<SpecialFile> SpecialFiles(const ottest::TempDir& dir) {
    std::vector<SpecialFile> files;
    fs::create_directory(dir.Path() / "folder.txt");
    files.push_back({"folder", dir.File("folder.txt"), fs::file_type::directory});
#if !defined(_WIN32)
    // An entry is added only if the system made the file. Creating a device node usually needs
    // special rights, so the list may be shorter on some machines, and the folder is the one entry
    // that does not depend on this.
    if (ottest::MakeFifo(dir.File("fifo.txt"))) files.push_back({"FIFO", dir.File("fifo.txt"), fs::file_type::fifo});
    // The null device, as a node of its own.
    if (::mknod(dir.File("device.txt").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        files.push_back({"device", dir.File("device.txt"), fs::file_type::character});
#endif
    return files;
}

TEST(NonOrdinaryFile, IsNeitherOpenedNorReadNorReplacedNorDeletedAndNothingBlocks) {
    ottest::TempDir dir;
    const std::vector<SpecialFile> files = SpecialFiles(dir);
    for (const SpecialFile& file : files) {
        const char* path = file.path.c_str();
        // Kept in a lambda so that the same attempts can run directly or under a watch for
        // blocking. Opening a FIFO normally waits for the other end, so a plain open here could
        // hang the whole test run.
        auto attempts = [&] {
            ReadableFile readable;
            EXPECT_FALSE(readable.open(path)) << file.what;
            std::string contents = "left over";
            EXPECT_EQ(otfile::readWholeFile(path, &contents), WholeFileResult::CannotOpen) << file.what;
            EXPECT_EQ(contents, "");
            EXPECT_FALSE(otfile::writeWholeFile(path, "x;\r\n", 4)) << file.what;
            EXPECT_FALSE(otfile::writeNewFile(path, "x;\r\n", 4)) << file.what;
            EXPECT_FALSE(otfile::deleteFile(path)) << file.what;
        };
#if defined(_WIN32)
        attempts();
#else
        EXPECT_TRUE(ottest::FinishesWithoutBlocking(file.path, attempts)) << file.what << " blocked";
#endif
        // Reads the status of the path itself without following links, so a special file replaced
        // by an ordinary one would be noticed.
        EXPECT_EQ(fs::symlink_status(file.path).type(), file.type) << file.what;
    }
    // Nothing else appeared beside them: no temporary file, no backup.
    EXPECT_EQ(FolderEntries(dir.Path()).size(), files.size());
}

#if defined(_WIN32)
TEST(NonOrdinaryFile, DevicesOfTheSystemAreRefused) {
    // The system opens the null device like a file under either spelling, so an open that succeeds
    // is not enough to accept a path.
    for (const char* device : {"NUL", "\\\\.\\NUL"}) {
        ReadableFile readable;
        EXPECT_FALSE(readable.open(device)) << device;
        std::string contents;
        EXPECT_EQ(otfile::readWholeFile(device, &contents), WholeFileResult::CannotOpen) << device;
        EXPECT_FALSE(otfile::writeWholeFile(device, "x", 1)) << device;
    }
}
#endif

TEST(WholeFile, ReadOnlyFileIsNeverReplaced) {
    ottest::TempDir dir;
    const std::string path = dir.File("bank.txt");
    ottest::WriteFile(path, "old;\r\n");
    // Replaces all the permission bits, leaving read access only. On POSIX systems a rename over a
    // file depends on the folder's permissions, not the file's, so the writer has to look at the
    // file itself to refuse.
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_FALSE(otfile::writeWholeFile(path.c_str(), "new;\r\n", 6));
    EXPECT_EQ(ottest::ReadFile(path), "old;\r\n");
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"bank.txt"});
    // Adds to the existing bits, so the file stays readable for the comparison that follows.
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(otfile::writeWholeFile(path.c_str(), "new;\r\n", 6));
    EXPECT_EQ(ottest::ReadFile(path), "new;\r\n");
}

TEST(WholeFile, WriteThroughASymbolicLinkReplacesItsTarget) {
    ottest::TempDir dir;
    fs::create_directory(dir.Path() / "real");
    const std::string target = dir.File("real/bank.txt");
    ottest::WriteFile(target, "old;\r\n");
    // The overload with an error code does not throw, so a system that refuses to create links
    // skips the test instead of failing it.
    std::error_code ec;
    fs::create_symlink("real/bank.txt", dir.Path() / "link.txt", ec);  // relative to the link's folder
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    fs::create_symlink("link.txt", dir.Path() / "chain.txt");

    // The second entry goes through chain.txt to link.txt and on to real/bank.txt, so resolving
    // only the first link would not reach the target.
    const struct {
        const char* via;
        std::string bytes;
    } writes[] = {{"link.txt", "through the link;\r\n"}, {"chain.txt", "through two links;\r\n"}};
    for (const auto& write : writes) {
        ASSERT_TRUE(otfile::writeWholeFile(dir.File(write.via).c_str(), write.bytes.data(), write.bytes.size()))
            << write.via;
        EXPECT_EQ(ottest::ReadFile(target), write.bytes) << write.via;
        // Renaming a new file onto the path as given would put an ordinary file where the link was
        // and leave the target with its old bytes.
        EXPECT_TRUE(fs::is_symlink(dir.Path() / "link.txt"));
        EXPECT_TRUE(fs::is_symlink(dir.Path() / "chain.txt"));
        // The target's folder must be free of temporary files as well, since that is where the
        // replaced file lives.
        EXPECT_EQ(FolderEntries(dir.Path() / "real"), std::vector<std::string>{"bank.txt"});
    }
    // A link to something that is not an ordinary file is refused like that thing.
    fs::create_directory_symlink("real", dir.Path() / "to-folder.txt");
    EXPECT_FALSE(otfile::writeWholeFile(dir.File("to-folder.txt").c_str(), "x", 1));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "real"));
    // Deleting through a link deletes the file it leads to.
    EXPECT_TRUE(otfile::deleteFile(dir.File("link.txt").c_str()));
    EXPECT_FALSE(fs::exists(target));
}

TEST(WholeFile, BackupKeepsAnyFileThatIsNotTheOneKnown) {
    ottest::TempDir dir;
    const std::string path = dir.File("bank.txt");
    const std::string backup = path + ".bak";
    enum class Change { None, Rewritten, NoFileAtFirst };
    const struct {
        const char* what;
        // When this is false no stamp is passed at all, which differs from passing the stamp of a
        // read that found no file.
        bool known;      // the caller read the file and knows its stamp
        Change change;   // what happened to the file after the read
        bool backed_up;  // the old bytes are expected in the backup
    } cases[] = {
        {"known and unchanged", true, Change::None, false},
        {"known, then rewritten by another program", true, Change::Rewritten, true},
        {"nothing known", false, Change::None, true},
        {"no file when read, one now", true, Change::NoFileAtFirst, true},
    };
    for (const auto& c : cases) {
        // The cases share both paths, so a backup left by one would decide the outcome of the
        // next.
        fs::remove(backup);
        fs::remove(path);
        if (c.change != Change::NoFileAtFirst) ottest::WriteFile(path, "read;\r\n");
        otfile::FileStamp stamp;
        std::string contents;
        // The result is not checked, because the case without a file at first is meant to fail
        // here. Its stamp is still passed on as what the caller knows.
        otfile::readWholeFile(path.c_str(), &contents, &stamp);
        if (c.change == Change::Rewritten) ottest::WriteFile(path, "changed elsewhere;\r\n");
        if (c.change == Change::NoFileAtFirst) ottest::WriteFile(path, "appeared;\r\n");
        // Taken after the change, so it holds the bytes about to be replaced. In the second case
        // that is "changed elsewhere", not the text the caller read, and this is what the backup
        // must contain.
        const std::string old_bytes = ottest::ReadFile(path);

        otfile::Replacement how;
        // A null pointer means the caller knows nothing of the file, so whatever is there gets
        // backed up.
        how.known = c.known ? &stamp : nullptr;
        how.backup_path = backup.c_str();
        otfile::FileStamp written;
        how.written = &written;
        ASSERT_TRUE(otfile::writeWholeFile(path.c_str(), "new;\r\n", 6, how)) << c.what;
        EXPECT_EQ(ottest::ReadFile(path), "new;\r\n") << c.what;
        EXPECT_EQ(fs::exists(backup), c.backed_up) << c.what;
        if (c.backed_up) {
            EXPECT_EQ(ottest::ReadFile(backup), old_bytes) << c.what;
        }
        // The stamp of the new file is the one a read finds: written again, it needs no backup.
        otfile::FileStamp reread;
        ASSERT_EQ(otfile::readWholeFile(path.c_str(), &contents, &reread), WholeFileResult::Ok);
        // A caller can therefore keep the stamp from its write and pass it as known next time,
        // without reading the file again.
        EXPECT_TRUE(reread == written) << c.what;
    }
}

TEST(WholeFile, BackupsNeverReplaceOneAnotherUntilTheirNumberIsReached) {
    // Every save that needs a backup keeps the file it replaces under a name
    // of its own: NAME.bak, NAME.bak.2, ... (once each replaced the one before,
    // so with three writers the first one's text ended in no file). Past
    // kBackupGenerations the oldest goes.
    ottest::TempDir dir;
    const std::string path = dir.File("bank.txt");
    const std::string backup = path + ".bak";
    const auto name = [&](int n) { return n == 1 ? backup : backup + "." + std::to_string(n); };
    const int kept = otfile::kBackupGenerations;
    ottest::WriteFile(path, "version 0;\r\n");
    for (int v = 1; v <= kept + 3; ++v) {
        const std::string bytes = "version " + std::to_string(v) + ";\r\n";
        otfile::Replacement how;  // nothing known: every file replaced is backed up
        how.backup_path = backup.c_str();
        ASSERT_TRUE(otfile::writeWholeFile(path.c_str(), bytes.data(), bytes.size(), how)) << v;
        // Each version before this one is still kept, as long as there is room.
        for (int old = std::max(0, v - kept); old < v; ++old) {
            const std::string expected = "version " + std::to_string(old) + ";\r\n";
            int holders = 0;
            for (int n = 1; n <= kept; ++n)
                if (fs::exists(name(n)) && ottest::ReadFile(name(n)) == expected) ++holders;
            EXPECT_EQ(holders, 1) << "version " << old << " after writing " << v;
        }
    }
    EXPECT_FALSE(fs::exists(name(kept + 1)));
    EXPECT_EQ(FolderEntries(dir.Path()).size(), static_cast<size_t>(kept + 1));
}

#if !defined(_WIN32)
TEST(WholeFile, ABackupNeverFollowsALink) {
    // A symbolic link at NAME.bak (to another file of the user, or to
    // nothing) is passed over: the link and its target stay as they are, and
    // the backup goes to the next name.
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "a link to nothing" : "a link to a file");
        ottest::TempDir dir;
        const std::string path = dir.File("bank.txt");
        const std::string other = dir.File("precious.txt");
        if (!dangling) ottest::WriteFile(other, "precious;\r\n");
        fs::create_symlink(other, path + ".bak");
        ottest::WriteFile(path, "old;\r\n");
        otfile::Replacement how;
        const std::string backup = path + ".bak";
        how.backup_path = backup.c_str();
        ASSERT_TRUE(otfile::writeWholeFile(path.c_str(), "new;\r\n", 6, how));
        EXPECT_TRUE(fs::is_symlink(path + ".bak"));
        EXPECT_EQ(fs::read_symlink(path + ".bak"), other);
        if (!dangling) {
            EXPECT_EQ(ottest::ReadFile(other), "precious;\r\n");
        }
        EXPECT_EQ(fs::exists(other), !dangling);
        EXPECT_EQ(ottest::ReadFile(path + ".bak.2"), "old;\r\n");
        EXPECT_EQ(ottest::ReadFile(path), "new;\r\n");
    }
}

TEST(TemporaryFolder, PassesOverVariablesThatNameNoFolderAndIsAFullPath) {
    // The chain TMPDIR, TMP, TEMP, TEMPDIR, /tmp: a variable that names a
    // folder that is not there (a removed TMPDIR) gives way to the next,
    // and a relative one is made full. The variables are put back after.
    ottest::TempDir dir;
    const std::string here = fs::current_path().string();
    fs::create_directory(dir.File("tmp"));
    const char* names[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* n : names) saved[n] = getenv(n) ? std::optional<std::string>(getenv(n)) : std::nullopt;
    const struct {
        std::vector<std::pair<const char*, std::string>> set;
        std::string expected;
    } cases[] = {
        {{{"TMPDIR", dir.File("tmp")}}, dir.File("tmp")},
        {{{"TMPDIR", dir.File("gone")}, {"TMP", dir.File("tmp") + "/"}}, dir.File("tmp")},
        {{{"TMPDIR", dir.File("gone")}, {"TEMPDIR", dir.File("tmp")}}, dir.File("tmp")},
        {{{"TMPDIR", dir.File("gone")}}, "/tmp"},
        {{{"TMPDIR", "."}}, here + "/."},
    };
    for (const auto& c : cases) {
        for (const char* n : names) unsetenv(n);
        for (const auto& [n, value] : c.set) setenv(n, value.c_str(), 1);
        std::string folder;
        EXPECT_TRUE(otfile::temporaryFolder(&folder));
        EXPECT_EQ(folder, c.expected);
    }
    for (const auto& [n, value] : saved) {
        if (value)
            setenv(n.c_str(), value->c_str(), 1);
        else
            unsetenv(n.c_str());
    }
}
#endif

TEST(WholeFile, WriteRemovesTemporariesThatNoWriterHolds) {
    ottest::TempDir dir;
    const std::string path = dir.File("bank.txt");
    // A temporary name is the target's name, a dot, 16 hexadecimal digits and the ending. The
    // second belongs to a different target, so the cleanup has to cover the folder and not only
    // the file being written.
    const std::string leftovers[] = {"bank.txt.0123456789abcdef.ottmp", "other.txt.fedcba9876543210.ottmp"};
    // Names a user may give: not this layer's temporaries.
    const std::string kept[] = {"bank.txt.0123456789abcde.ottmp", "bank.txt.0123456789abcdeg.ottmp",
                                "bank.txt.0123456789abcdef.ottmp.txt", ".0123456789abcdef.ottmp"};
    for (const std::string& name : leftovers) ottest::WriteFile(dir.File(name), "partial");
    // Each of these misses the pattern in one way: 15 digits, a letter outside the hexadecimal
    // range, a further ending, and no target name in front.
    for (const std::string& name : kept) ottest::WriteFile(dir.File(name), "mine");
    // The name fits the pattern fully, so only the hold taken below can keep it from being
    // removed.
    const std::string busy = dir.File("busy.txt.00000000000000aa.ottmp");  // a writer at work
    ottest::WriteFile(busy, "being written");
    FileHolder writer(busy);
    ASSERT_TRUE(writer.Held());

    ASSERT_TRUE(otfile::writeWholeFile(path.c_str(), "a;\r\n", 4));
    std::vector<std::string> expected(std::begin(kept), std::end(kept));
    expected.push_back("bank.txt");
    expected.push_back("busy.txt.00000000000000aa.ottmp");
    // The entries are compared in order, so the list is sorted by name first.
    std::sort(expected.begin(), expected.end());
    // Nothing is written after the release, so the held file is still there when the folder is
    // listed.
    writer.Release();
    EXPECT_EQ(FolderEntries(dir.Path()), expected);
}

TEST(NewFile, IsCreatedOnlyWhereNothingIs) {
    ottest::TempDir dir;
    const std::string path = dir.File("bank.txt.recovered.txt");
    ASSERT_TRUE(otfile::writeNewFile(path.c_str(), "a;\r\n", 4));
    EXPECT_EQ(ottest::ReadFile(path), "a;\r\n");
    EXPECT_TRUE(otfile::fileExists(path.c_str()));
    // Refused although the path is an ordinary file that could be replaced; the first content has
    // to stay.
    EXPECT_FALSE(otfile::writeNewFile(path.c_str(), "b;\r\n", 4));
    EXPECT_EQ(ottest::ReadFile(path), "a;\r\n");
    EXPECT_FALSE(otfile::writeNewFile(dir.File("missing/x.txt").c_str(), "b", 1));
    EXPECT_FALSE(otfile::fileExists(dir.File("missing").c_str()));
    // The temporary folder is the one the standard library knows.
    std::string folder;
    ASSERT_TRUE(otfile::temporaryFolder(&folder));
    // The system's temporary folder is shared, so the probe borrows the name of this test's own
    // folder to keep clear of other files.
    const std::string name = dir.Path().filename().string() + ".probe";
    const std::string probe = folder + otfile::kPathSeparator + name;
    ASSERT_TRUE(otfile::writeNewFile(probe.c_str(), "t", 1));
    // Written through the layer's folder and read through the standard library's, so the two have
    // to be the same place.
    EXPECT_EQ(ottest::ReadFile((fs::temp_directory_path() / name).string()), "t");
    // The probe lies outside this test's folder and has to be deleted by hand.
    EXPECT_TRUE(otfile::deleteFile(probe.c_str()));
}

// ---------------------------------------------------------------- threads of one process

// Counts, through the layer's hold observer, how many users hold each file at
// once; a second holder of one identity at any moment is a fault.
class HoldCounter {
public:
    HoldCounter() {
        s_self = this;
        otfile::g_hold_observer.store(&Observe);
    }
    ~HoldCounter() {
        otfile::g_hold_observer.store(nullptr);
        s_self = nullptr;
    }
    int Overlaps() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_overlaps;
    }
    int Holds() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_holds;
    }

private:
    static void Observe(const otfile::HoldKey& key, bool taken) {
        HoldCounter* self = s_self;
        std::lock_guard<std::mutex> lock(self->m_mutex);
        int& holders = self->m_holders[{key.volume, key.index, key.name}];
        if (taken) {
            if (++holders > 1) ++self->m_overlaps;
            ++self->m_holds;
        } else {
            --holders;
        }
    }
    static inline HoldCounter* s_self = nullptr;
    std::mutex m_mutex;
    std::map<std::tuple<uint64_t, uint64_t, std::string>, int> m_holders;
    int m_overlaps = 0;
    int m_holds = 0;
};

// A version of a file as one writer writes it: a header naming the writer and
// the round, a body that follows from them, the header again. A read must
// give one whole version, never a mixture or a part.
std::string Version(int writer, int round) {
    char text[32];
    std::snprintf(text, sizeof text, "w%d-%d;", writer, round);
    const std::string header(text);
    std::string bytes = header;
    for (int k = 0; k < 20000; ++k) bytes.push_back(static_cast<char>('a' + (writer * 7 + round + k) % 26));
    return bytes + header;
}

bool IsWholeVersion(const std::string& bytes) {
    int writer = 0, round = 0;
    if (std::sscanf(bytes.c_str(), "w%d-%d;", &writer, &round) != 2) return false;
    return bytes == Version(writer, round);
}

TEST(WholeFileThreads, NamesOfOneFileWaitForEachOtherAndEveryReadSucceeds) {
    // Hard links and two spellings of one path name one file: readers through
    // all of them, at once, each wait for the one before (once the system's
    // lock alone refused all but the first) and each read the whole file.
    ottest::TempDir dir;
    const std::string path = dir.File("bank.txt");
    ottest::WriteFile(path, Version(0, 0));
    std::filesystem::create_directory(dir.File("sub"));
    std::vector<std::string> names{path, (std::filesystem::path(dir.File("sub")) / ".." / "bank.txt").string()};
    std::error_code ec;
    std::filesystem::create_hard_link(path, dir.File("link.txt"), ec);
    if (!ec) names.push_back(dir.File("link.txt"));

    HoldCounter counter;
    constexpr int kThreads = 16, kRounds = 40;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string& name = names[static_cast<size_t>(t) % names.size()];
            for (int r = 0; r < kRounds; ++r) {
                std::string contents;
                if (otfile::readWholeFile(name.c_str(), &contents) != WholeFileResult::Ok || contents != Version(0, 0))
                    ++failures[static_cast<size_t>(t)];
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_EQ(counter.Overlaps(), 0);
    EXPECT_EQ(counter.Holds(), kThreads * kRounds);
}

TEST(WholeFileThreads, ReadersAndWritersOfOneFileNeverFailAndReadWholeVersions) {
    // Writers replace the file while readers read it, through two spellings of
    // its path: every write succeeds, every read gives one whole version
    // (waiting for a writer, and following the name to the file that writer
    // left when it replaced the one the reader waited for).
    ottest::TempDir dir;
    const std::string path = dir.File("bank.txt");
    ottest::WriteFile(path, Version(0, 0));
    std::filesystem::create_directory(dir.File("sub"));
    const std::vector<std::string> names{path, (std::filesystem::path(dir.File("sub")) / ".." / "bank.txt").string()};

    HoldCounter counter;
    constexpr int kThreads = 16, kRounds = 30;
    std::vector<int> failed_reads(kThreads, 0), failed_writes(kThreads, 0), broken(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string& name = names[static_cast<size_t>(t) % names.size()];
            for (int r = 1; r <= kRounds; ++r) {
                if ((t + r) % 2 == 0) {
                    const std::string bytes = Version(t + 1, r);
                    if (!otfile::writeWholeFile(name.c_str(), bytes.data(), bytes.size()))
                        ++failed_writes[static_cast<size_t>(t)];
                } else {
                    std::string contents;
                    if (otfile::readWholeFile(name.c_str(), &contents) != WholeFileResult::Ok)
                        ++failed_reads[static_cast<size_t>(t)];
                    else if (!IsWholeVersion(contents))
                        ++broken[static_cast<size_t>(t)];
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed_reads, std::vector<int>(kThreads, 0));
    EXPECT_EQ(failed_writes, std::vector<int>(kThreads, 0));
    EXPECT_EQ(broken, std::vector<int>(kThreads, 0));
    EXPECT_EQ(counter.Overlaps(), 0);
    EXPECT_TRUE(IsWholeVersion(ottest::ReadFile(path)));
    EXPECT_EQ(FolderEntries(dir.Path()), (std::vector<std::string>{"bank.txt", "sub"}));
}

TEST(WholeFileThreads, WritersCreatingOneNewFileTakeTurns) {
    // No file yet: writers that create it take turns by the folder and the
    // name, so the first write finds no file and every later one finds the
    // file before it, which it backs up.
    ottest::TempDir dir;
    const std::string path = dir.File("new.txt");
    const std::string backup = dir.File("new.txt.bak");
    HoldCounter counter;
    constexpr int kThreads = 16;
    std::vector<int> failed(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string bytes = Version(t + 1, 1);
            otfile::Replacement how;
            how.backup_path = backup.c_str();
            if (!otfile::writeWholeFile(path.c_str(), bytes.data(), bytes.size(), how))
                ++failed[static_cast<size_t>(t)];
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed, std::vector<int>(kThreads, 0));
    EXPECT_EQ(counter.Overlaps(), 0);
    // Every writer but the first backed up the file before it: the backup is
    // a whole version other than the last.
    const std::string last = ottest::ReadFile(path), kept = ottest::ReadFile(backup);
    EXPECT_TRUE(IsWholeVersion(last));
    EXPECT_TRUE(IsWholeVersion(kept));
    EXPECT_NE(last, kept);
}

}  // namespace
