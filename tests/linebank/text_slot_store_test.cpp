// The text store on its own: the file format as it loads and saves, the write
// counting rule, selection, and what failures leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OTFileHolds.h"
#include "TextSlotStore.h"
#include "ot_test_support.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

namespace {

// A file held elsewhere for the whole of a test is waited for only briefly:
// the wait's bound is what such a test would otherwise spend.
struct ShortBusyWait {
    ShortBusyWait() : saved(otfile::g_busy_wait_ms.exchange(50)) {}
    ~ShortBusyWait() { otfile::g_busy_wait_ms.store(saved); }
    int saved;
};

using Entries = std::vector<std::string>;

using ottest::FileHolder;

// Members are destroyed in reverse order, so the store goes before the folder its file lives in.
// GoogleTest builds a new fixture for each test, so no path, selection or text carries over from
// one test to the next.
class TextSlotStoreTest : public ::testing::Test {
protected:
    std::string FilePath() const { return dir.File("bank.txt"); }

    // A store of `capacity` slots loaded from `bytes`.
    void LoadBytes(const std::string& bytes, int32_t capacity = 20) {
        ottest::WriteFile(FilePath(), bytes);
        // The order matters: load() reads the file at the path set here into the slots that
        // reset() has sized, so the capacity must be in place before the entries arrive.
        store.setPath(FilePath().c_str());
        store.reset(capacity);
        store.load();
    }

    Entries Listed() const {
        Entries entries;
        // Walks the list up to count(), not up to the capacity, so a text written past the list
        // does not show. The "<unset>" marker keeps a slot without a text (null) apart from a slot
        // holding an empty one.
        for (int32_t k = 0; k < store.count(); ++k) {
            const char* text = store.slotText(k);
            entries.push_back(text != nullptr ? text : "<unset>");
        }
        return entries;
    }

    void Write(int32_t slot, const std::string& text) {
        // Moves the selection as a side effect. An out-of-range slot is ignored by select(), so
        // the text would then land in whichever slot was selected before.
        store.select(slot);
        store.writeSelected(text.c_str());
    }

    ottest::TempDir dir;
    TextSlotStore store;
};

// One input file and the entries it must yield; `what` is printed when the case fails.
struct LoadCase {
    const char* what;
    std::string bytes;
    Entries entries;
};

TEST_F(TextSlotStoreTest, LoadFollowsTheLenientScan) {
    using namespace std::string_literals;
    // A semicolon directly before CR ends an entry, and the byte after that CR is dropped unseen.
    // In "a;\rb;\r\n" the dropped byte is 'b', so the next entry starts at the second semicolon
    // and is empty. Text that no such pair closes is left out. The s suffix on the NUL case keeps
    // the whole literal; a plain literal would be cut at the NUL when turned into a std::string.
    const std::vector<LoadCase> cases = {
        {"two entries", "alpha;\r\nbeta;\r\n", {"alpha", "beta"}},
        {"multi-line entry", "a\r\nb;\r\n", {"a\r\nb"}},
        {"no final CR LF", "x;", {"x"}},
        {"CR as the last byte", "x;\r", {"x"}},
        {"text after the last entry", "a;\r\ntail", {"a"}},
        {"a final line after the last entry", "a;\r\ntail\r\n", {"a"}},
        {"empty line between entries", "a;\r\n\r\nb;\r\n", {"a", "\r\nb"}},
        {"terminator-only line", "a;\r\n;\r\nb;\r\n", {"a", "", "b"}},
        {"CR-only line ends lose the next byte", "a;\rb;\r\n", {"a", ""}},
        {"first byte CR", "\rz;\r\n", {"\rz"}},
        {"NUL inside an entry", "ab\0cd;\r\nz;\r\n"s, {"ab", "z"}},
        {"semicolon not before CR", "a;b;\r\n", {"a;b"}},
        {"bytes above 127", "\xE9t\xE9;\r\n\xFF\x80;\r\n", {"\xE9t\xE9", "\xFF\x80"}},
        {"empty file", "", {}},
        {"no terminator at all", "just text\r\nmore", {}},
    };
    for (const LoadCase& c : cases) {
        // The same store serves all cases, so each round also relies on reset() and load()
        // dropping the entries of the round before.
        LoadBytes(c.bytes);
        EXPECT_EQ(Listed(), c.entries) << c.what;
        EXPECT_FALSE(store.hasUnsavedChanges()) << c.what;
    }
}

TEST_F(TextSlotStoreTest, SaveGivesTheSameBytesBack) {
    // Holds four entries: a plain one, one spanning two lines, an empty one, and one of two bytes
    // above 127.
    const std::string bytes = "alpha;\r\nline one\r\nline two;\r\n;\r\n\xE9\xFF;\r\n";
    LoadBytes(bytes);
    ASSERT_EQ(store.count(), 4);
    // With the loaded file gone, the bytes compared below can only come from save().
    std::filesystem::remove(FilePath());
    store.save();
    EXPECT_EQ(ottest::ReadFile(FilePath()), bytes);
}

TEST_F(TextSlotStoreTest, CapacityBelowTheFileKeepsTheFirstEntries) {
    // Entries "d" and "e" find no slot, so the save that follows writes a file without them.
    LoadBytes("a;\r\nb;\r\nc;\r\nd;\r\ne;\r\n", 3);
    EXPECT_EQ(Listed(), (Entries{"a", "b", "c"}));
    store.save();
    EXPECT_EQ(ottest::ReadFile(FilePath()), "a;\r\nb;\r\nc;\r\n");
}

TEST_F(TextSlotStoreTest, EmptySaveLeavesAnEmptyFile) {
    LoadBytes("a;\r\n");
    // Drops the loaded entry, so save() has nothing to write and must still replace the old file
    // by one of zero bytes.
    store.reset(20);
    store.save();
    EXPECT_TRUE(std::filesystem::exists(FilePath()));
    EXPECT_EQ(std::filesystem::file_size(FilePath()), 0u);
}

TEST_F(TextSlotStoreTest, GapsInTheListAreSavedAsEmptyEntries) {
    store.setPath(FilePath().c_str());
    store.reset(20);
    Write(0, "zero");
    // Slot 1 is skipped. The count rises by one for each newly filled slot, whatever its number:
    // 1, 2, then 3 after slot 3. It is therefore not the highest used slot plus one.
    Write(2, "two");
    Write(3, "three");
    ASSERT_EQ(store.count(), 3);
    ASSERT_EQ(store.slotText(1), nullptr);
    store.save();
    // Three entries: slot 0, the unset slot 1 and slot 2; slot 3 lies past the list.
    EXPECT_EQ(ottest::ReadFile(FilePath()), "zero;\r\n;\r\ntwo;\r\n");
}

TEST_F(TextSlotStoreTest, WriteCountsNewEntriesOnly) {
    store.reset(20);
    Write(0, "a");
    EXPECT_EQ(store.count(), 1);
    Write(0, "b");
    EXPECT_EQ(store.count(), 1);
    Write(1, "c");
    EXPECT_EQ(store.count(), 2);
    Write(1, "");  // replacing a text by an empty one
    EXPECT_EQ(store.count(), 2);
    Write(1, "d");  // replacing an empty text: still a replacement
    EXPECT_EQ(store.count(), 2);

    store.reset(20);
    // A single new text makes the count 1 although it sits in slot 5; it can be read by its slot
    // number but is not in the list.
    Write(5, "five");
    EXPECT_EQ(store.count(), 1);  // the list is slot 0 alone
    EXPECT_STREQ(store.slotText(5), "five");

    // An empty entry loaded from the file is part of the list: overwriting it
    // does not grow the list past the slot after it.
    LoadBytes("a;\r\n;\r\nc;\r\n");
    Write(1, "b");
    EXPECT_EQ(store.count(), 3);
    store.save();
    EXPECT_EQ(ottest::ReadFile(FilePath()), "a;\r\nb;\r\nc;\r\n");
}

TEST_F(TextSlotStoreTest, WriteCopiesUpToTheFirstNul) {
    store.reset(4);
    const char bytes[] = {'a', 'b', '\0', 'c', 'd'};
    // The length is an upper bound: five bytes are offered, and the copy ends at the NUL after
    // "ab".
    store.writeSelected(bytes, sizeof bytes);
    EXPECT_STREQ(store.selectedText(), "ab");
    const char unterminated[] = {'x', 'y', 'z'};
    // No NUL exists in this array, so the length alone must stop the copy: two of three bytes are
    // taken.
    store.writeSelected(unterminated, 2);
    EXPECT_STREQ(store.selectedText(), "xy");
}

TEST_F(TextSlotStoreTest, SelectionStaysWithinTheSlots) {
    store.reset(5);
    store.select(3);
    EXPECT_EQ(store.selected(), 3);
    // An index outside the slots is ignored, not clamped: clamping would give 0 here and 4 for the
    // select(5) below. With five slots the valid range is 0 to 4.
    store.select(-1);
    EXPECT_EQ(store.selected(), 3);
    store.select(5);
    EXPECT_EQ(store.selected(), 3);
    store.select(0);
    EXPECT_EQ(store.selected(), 0);
    // selectedText() gives an empty string for an unset slot, where slotText() gives null.
    EXPECT_STREQ(store.selectedText(), "");  // unset slot
}

TEST_F(TextSlotStoreTest, CapacityIsKeptWithinItsLimits) {
    // Zero and negative capacities are raised to 1, so slot 0 can be selected and written whatever
    // was asked for.
    for (int32_t capacity : {0, -1, INT32_MIN}) {
        store.reset(capacity);
        EXPECT_EQ(store.capacity(), 1) << capacity;
        store.select(0);
        store.writeSelected("only");
        EXPECT_STREQ(store.selectedText(), "only") << capacity;
        // Stays 1 in each round because reset() also empties the slot filled in the round before;
        // otherwise the write would count as a replacement.
        EXPECT_EQ(store.count(), 1);
        // Equal to the capacity, thus one past the last slot, so the selection stays at 0.
        store.select(1);
        EXPECT_EQ(store.selected(), 0);
    }
    store.reset(INT32_MAX);
    EXPECT_EQ(store.capacity(), TextSlotStore::kMaxCapacity);
    // The highest valid index after the clamp; writing there shows that the slots really reach the
    // stated capacity.
    store.select(TextSlotStore::kMaxCapacity - 1);
    store.writeSelected("last");
    EXPECT_STREQ(store.slotText(TextSlotStore::kMaxCapacity - 1), "last");
}

TEST_F(TextSlotStoreTest, UnreadableFileLeavesTheStoreEmpty) {
    LoadBytes("a;\r\n");
    // Makes sure there is an entry to lose: a load that cannot read its file must empty the store,
    // not keep the texts of the previous file.
    ASSERT_EQ(store.count(), 1);

    store.setPath(dir.File("missing.txt").c_str());
    store.load();
    EXPECT_EQ(store.count(), 0);

    store.setPath(dir.Path().string().c_str());  // a folder
    store.load();
    EXPECT_EQ(store.count(), 0);

    store.setPath("");
    store.load();
    EXPECT_EQ(store.count(), 0);
}

TEST_F(TextSlotStoreTest, SaveIntoAMissingFolderWritesNothingAndKeepsTheTexts) {
    const std::string path = dir.File("no-such-folder/bank.txt");
    store.setPath(path.c_str());
    store.reset(20);
    Write(0, "kept");
    // The parent folder does not exist and save() does not create it. The change stays marked as
    // unsaved, so the caller can still save elsewhere.
    EXPECT_FALSE(store.save());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(store.hasUnsavedChanges());
    EXPECT_STREQ(store.slotText(0), "kept");
}

TEST_F(TextSlotStoreTest, FileHeldElsewhereFailsLoadAndSaveAndKeepsTheOldFile) {
    const std::string old_bytes = "first;\r\nsecond;\r\n";
    LoadBytes(old_bytes);
    Write(2, "third");
    {
        const ShortBusyWait short_wait;
        FileHolder holder(FilePath());
        ASSERT_TRUE(holder.Held());
        EXPECT_FALSE(store.save());
        EXPECT_TRUE(store.hasUnsavedChanges());  // a later save may still succeed

        TextSlotStore other;
        other.setPath(FilePath().c_str());
        other.reset(20);
        other.load();
        EXPECT_EQ(other.count(), 0);
    }
    // Read only once released: on Windows the holder refuses every other opener.
    EXPECT_EQ(ottest::ReadFile(FilePath()), old_bytes);
    // No temporary file is left behind by the failed save.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);

    EXPECT_TRUE(store.save());
    EXPECT_FALSE(store.hasUnsavedChanges());
    EXPECT_EQ(ottest::ReadFile(FilePath()), "first;\r\nsecond;\r\nthird;\r\n");
}

TEST_F(TextSlotStoreTest, ClearEmptiesTheSlotsAndDeletesTheFile) {
    LoadBytes("a;\r\nb;\r\n");
    // Moves off slot 0, so that the check for selection 0 below proves that clear() resets it.
    store.select(1);
    store.clear();
    EXPECT_EQ(store.count(), 0);
    EXPECT_EQ(store.selected(), 0);
    EXPECT_EQ(store.slotText(0), nullptr);
    EXPECT_FALSE(std::filesystem::exists(FilePath()));
    // Clearing counts as a change even though the file is already deleted: the empty list has not
    // been saved yet, and save() below turns it into an empty file.
    EXPECT_TRUE(store.hasUnsavedChanges());

    store.clear();  // no file any more: only the slots are emptied
    EXPECT_FALSE(std::filesystem::exists(FilePath()));

    store.save();
    EXPECT_TRUE(std::filesystem::exists(FilePath()));
    EXPECT_EQ(std::filesystem::file_size(FilePath()), 0u);
}

TEST_F(TextSlotStoreTest, ChangesAreTrackedUntilSaveOrLoad) {
    LoadBytes("a;\r\n");
    EXPECT_FALSE(store.hasUnsavedChanges());
    Write(0, "b");
    EXPECT_TRUE(store.hasUnsavedChanges());
    store.save();
    EXPECT_FALSE(store.hasUnsavedChanges());
    Write(1, "c");
    // Loading throws away the unsaved "c" and reads back what the last save wrote, so the list is
    // "b" alone and nothing is left to save.
    store.load();
    EXPECT_FALSE(store.hasUnsavedChanges());
    EXPECT_EQ(Listed(), (Entries{"b"}));
}

TEST_F(TextSlotStoreTest, LongPathIsCutAndTerminated) {
    // The path must be longer than the store's buffer. kPathCapacity includes the terminating NUL,
    // so at most kPathCapacity - 1 characters are kept.
    const std::string path(400, 'p');
    store.setPath(path.c_str());
    EXPECT_EQ(std::strlen(store.path()), static_cast<size_t>(TextSlotStore::kPathCapacity - 1));
}

// ---------------------------------------------------------------- failed saves, backups, leftovers

namespace fs = std::filesystem;

// A recovery file in the temporary folder, found by the name it must have and removed again.
struct TemporaryRecovery {
    // The suffix is added to the full file name, extension included: "bank.txt" gives
    // "bank.txt.recovered.txt".
    explicit TemporaryRecovery(const std::string& file_name)
        : path((fs::temp_directory_path() / (file_name + ".recovered.txt")).string()) {}
    ~TemporaryRecovery() {
        // The error_code overload does not throw on a file system error, which would end the
        // program if it happened in a destructor.
        std::error_code ec;
        fs::remove(path, ec);
    }
    std::string path;
};

TEST_F(TextSlotStoreTest, FailedSaveKeepsTheTextsAndWhatIsAtThePath) {
    // Names unique to this folder, for the recovery files that land in the temporary folder.
    const std::string unique = dir.Path().filename().string();
    ottest::WriteFile(dir.File("file.txt"), "a file;\r\n");
    fs::create_directory(dir.Path() / "folder.txt");
    ottest::WriteFile(dir.File("read-only.txt"), "read only;\r\n");
    fs::permissions(dir.File("read-only.txt"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    struct Case {
        const char* what;
        std::string path;
        bool beside;  // the recovery file goes beside the file, else into the temporary folder
    };
    std::vector<Case> cases = {
        {"folder gone", dir.File("gone-" + unique + "/bank.txt"), false},
        {"path through an ordinary file", dir.File("file.txt/" + unique + ".txt"), false},
        {"a folder at the path", dir.File("folder.txt"), true},
        {"read-only file", dir.File("read-only.txt"), true},
    };
#if !defined(_WIN32)
    if (ottest::MakeFifo(dir.File("fifo.txt"))) cases.push_back({"FIFO", dir.File("fifo.txt"), true});
#endif
    for (const Case& c : cases) {
        // symlink_status() also gives a type for a path where nothing exists, so one comparison
        // covers both "still absent" and "still the same kind of thing".
        const auto before = fs::symlink_status(c.path).type();
        // Only regular files are read: a folder has no bytes to read, and opening a FIFO without a
        // writer would block the test.
        const std::string bytes_before = fs::is_regular_file(c.path) ? ottest::ReadFile(c.path) : "";
        store.setPath(c.path.c_str());
        store.reset(20);
        Write(0, "typed");
        Write(1, "more");
        EXPECT_FALSE(store.save()) << c.what;
        EXPECT_TRUE(store.hasUnsavedChanges()) << c.what;
        EXPECT_EQ(Listed(), (Entries{"typed", "more"})) << c.what;
        EXPECT_EQ(fs::symlink_status(c.path).type(), before) << c.what;
        if (fs::is_regular_file(c.path)) {
            EXPECT_EQ(ottest::ReadFile(c.path), bytes_before) << c.what;
        }

        std::string where;
        ASSERT_TRUE(store.saveRecovery(&where)) << c.what;
        const std::string name = fs::path(c.path).filename().string();
        // Serves two purposes: it supplies the expected path for the cases not marked `beside`,
        // and it removes that file when the round ends, also when an assertion leaves the test
        // early.
        TemporaryRecovery temporary(name);
        const std::string expected =
            c.beside ? (fs::path(c.path).parent_path() / (name + ".recovered.txt")).string() : temporary.path;
        // Compares the files themselves rather than the strings, so two spellings of one path
        // match. Both must exist.
        EXPECT_TRUE(fs::equivalent(where, expected)) << c.what << ": " << where;
        EXPECT_EQ(ottest::ReadFile(where), "typed;\r\nmore;\r\n") << c.what;
        if (c.beside) {
            // A second rescue never replaces the first.
            std::string second;
            ASSERT_TRUE(store.saveRecovery(&second));
            // The number goes before the final extension: "file.recovered.txt" style names become
            // "file.recovered-2.txt", and the first file keeps its content.
            EXPECT_EQ(fs::path(second).filename().string(), name + ".recovered-2.txt");
            EXPECT_EQ(ottest::ReadFile(where), "typed;\r\nmore;\r\n");
        }
    }
}

TEST_F(TextSlotStoreTest, SaveKeepsABackupOfBytesTheStoreDoesNotHold) {
    using namespace std::string_literals;
    const std::string backup = FilePath() + ".bak";
    // A backup is due when the loaded slots do not account for every byte of the file. "a;\nb;\n"
    // has no semicolon before a CR, so nothing is loaded from it; with capacity 2 the entry "c" is
    // lost; "a\0b" is cut to "a". The first case is held completely, so overwriting its "a" on
    // purpose needs no backup.
    const struct {
        const char* what;
        std::string bytes;
        int32_t capacity;
        bool backed_up;
    } cases[] = {
        {"read in full", "a;\r\nb\r\nc;\r\n;\r\n", 20, false},
        {"LF-only line ends", "a;\nb;\n", 20, true},
        {"CR-only line ends", "a;\rb;\r", 20, true},
        {"more entries than slots", "a;\r\nb;\r\nc;\r\n", 2, true},
        {"text after the last entry", "a;\r\ntail", 20, true},
        {"NUL inside an entry", "a\0b;\r\n"s, 20, true},
    };
    for (const auto& c : cases) {
        // A backup from the previous round would make the existence check below meaningless.
        fs::remove(backup);
        LoadBytes(c.bytes, c.capacity);
        Write(0, "new");
        ASSERT_TRUE(store.save()) << c.what;
        EXPECT_EQ(fs::exists(backup), c.backed_up) << c.what;
        if (c.backed_up) {
            EXPECT_EQ(ottest::ReadFile(backup), c.bytes) << c.what;
        }
        // What the store wrote it holds in full: the next save needs no new backup.
        fs::remove(backup);
        Write(0, "newer");
        ASSERT_TRUE(store.save()) << c.what;
        EXPECT_FALSE(fs::exists(backup)) << c.what;
    }
    // A full file read, then saved the same way as always: byte for byte.
    EXPECT_EQ(ottest::ReadFile(FilePath()), "newer;\r\n");
}

TEST_F(TextSlotStoreTest, SaveKeepsABackupOfAFileItDidNotRead) {
    const std::string backup = FilePath() + ".bak";
    const std::string large = std::string(5000, 'x') + ";\r\n";
    // Changed by another program after the load.
    LoadBytes("a;\r\n");
    ottest::WriteFile(FilePath(), "a;\r\nadded elsewhere;\r\n");
    Write(0, "new");
    ASSERT_TRUE(store.save());
    EXPECT_EQ(ottest::ReadFile(backup), "a;\r\nadded elsewhere;\r\n");
    EXPECT_EQ(ottest::ReadFile(FilePath()), "new;\r\n");

    // Held by another program at the load: the store read nothing.
    fs::remove(backup);
    ottest::WriteFile(FilePath(), large);
    {
        const ShortBusyWait short_wait;
        FileHolder holder(FilePath());
        ASSERT_TRUE(holder.Held());
        store.load();
    }
    EXPECT_EQ(store.count(), 0);
    Write(0, "new");
    ASSERT_TRUE(store.save());
    EXPECT_EQ(ottest::ReadFile(backup), large);

    // Made by another program where there was no file at the load.
    fs::remove(backup);
    fs::remove(FilePath());
    store.load();
    ottest::WriteFile(FilePath(), "appeared;\r\n");
    Write(0, "new");
    ASSERT_TRUE(store.save());
    EXPECT_EQ(ottest::ReadFile(backup), "appeared;\r\n");
}

#if !defined(_WIN32)
TEST_F(TextSlotStoreTest, ReadOnlyFolderKeepsTheTextsAndTheFile) {
    const std::string unique = dir.Path().filename().string() + ".txt";
    const std::string path = dir.File(unique);
    ottest::WriteFile(path, "old;\r\n");
    fs::permissions(path, fs::perms::all);  // the file may be written; its folder not
    fs::permissions(dir.Path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    TemporaryRecovery temporary(unique);
    const bool ran = ottest::RunInChildAsUser([&] {
        TextSlotStore bank;
        bank.setPath(path.c_str());
        bank.reset(20);
        bank.load();
        bank.select(1);
        bank.writeSelected("typed");
        EXPECT_FALSE(bank.save());
        EXPECT_STREQ(bank.slotText(1), "typed");
        std::string where;
        EXPECT_TRUE(bank.saveRecovery(&where));
        EXPECT_EQ(where, temporary.path);
    });
    fs::permissions(dir.Path(), fs::perms::owner_all);
    EXPECT_TRUE(ran);
    EXPECT_EQ(ottest::ReadFile(path), "old;\r\n");
    EXPECT_EQ(ottest::FolderEntries(dir.Path()), std::vector<std::string>{unique});
    EXPECT_EQ(ottest::ReadFile(temporary.path), "old;\r\ntyped;\r\n");
}

// A file system of 64 KiB mounted on a folder of its own, unmounted again.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const fs::path& folder) : m_folder(folder.string()) {
        fs::create_directory(folder);
        // Mounting usually needs privileges. A refusal is recorded instead of failing, so callers
        // must ask Mounted() before relying on the size limit.
        m_mounted = ::mount("tmpfs", m_folder.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallFileSystem() {
        // MNT_DETACH takes the mount out of the folder tree at once, even if something still uses
        // it, so the folder can be removed afterwards. Nothing is unmounted if the mount failed.
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return m_mounted; }

private:
    std::string m_folder;
    bool m_mounted = false;
};

TEST_F(TextSlotStoreTest, FullFileSystemKeepsTheTextsAndTheFile) {
    // A local of the test, so it is unmounted before the fixture removes the folder around it.
    SmallFileSystem small(dir.Path() / "small");
    if (!small.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
    const std::string unique = dir.Path().filename().string() + ".txt";
    const std::string path = (dir.Path() / "small" / unique).string();
    ottest::WriteFile(path, "old;\r\n");
    store.setPath(path.c_str());
    store.reset(20);
    store.load();
    // 102400 bytes against a file system of 65536, so the new content cannot fit even if the old
    // file were gone.
    const std::string big(100 * 1024, 'x');
    Write(1, big);
    EXPECT_FALSE(store.save());
    EXPECT_EQ(ottest::ReadFile(path), "old;\r\n");
    EXPECT_EQ(ottest::FolderEntries(dir.Path() / "small"), std::vector<std::string>{unique});  // no partial file
    EXPECT_STREQ(store.slotText(1), big.c_str());

    TemporaryRecovery temporary(unique);
    std::string where;
    ASSERT_TRUE(store.saveRecovery(&where));
    // There is no room beside the file either, so the rescue must fall back to the temporary
    // folder, and the check of the small folder below shows that it left no partial file there.
    EXPECT_EQ(where, temporary.path);
    EXPECT_EQ(ottest::ReadFile(where), "old;\r\n" + big + ";\r\n");
    EXPECT_EQ(ottest::FolderEntries(dir.Path() / "small"), std::vector<std::string>{unique});
}

TEST_F(TextSlotStoreTest, SaveKilledMidwayLeavesNothingAfterTheNextSave) {
    const std::string old_bytes = "old;\r\n";
    LoadBytes(old_bytes);
    // Lists files that are neither the text file nor its backup, that is, what an unfinished save
    // leaves. The folder is read anew on each call.
    auto strays = [&] {
        std::vector<std::string> names;
        for (const std::string& name : ottest::FolderEntries(dir.Path()))
            if (name != "bank.txt" && name != "bank.txt.bak") names.push_back(name);
        return names;
    };
    bool left_behind = false;
    // The kill may land just after a save has finished, leaving nothing behind, so up to five
    // children are tried.
    for (int attempt = 0; attempt < 5 && !left_behind; ++attempt) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TextSlotStore bank;
            bank.setPath(FilePath().c_str());
            bank.reset(1);
            // 32 << 20 is 33554432 bytes (32 MiB), which makes each save last long enough to be
            // interrupted.
            bank.writeSelected(std::string(32 << 20, 'k').c_str());
            // Never leaves the loop: the child must not return into the test code and run the rest
            // of the test a second time.
            for (;;) bank.save();
        }
        // Killed as soon as a file of its own appears beside the text file.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls without sleeping so as not to miss a short-lived file; the ten-second limit keeps
        // the test from hanging if none appears.
        while (strays().empty() && std::chrono::steady_clock::now() < give_up) {
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Looked at again once the child is reaped, since the file seen in the loop may have been
        // completed before the signal arrived.
        left_behind = !strays().empty();
    }
    ASSERT_TRUE(left_behind) << "the save was never caught midway";

    // This store last read "old", while a child may since have replaced the file with its large
    // text. The save may then make a backup, which is why strays() leaves out bank.txt.bak.
    Write(0, "after");
    ASSERT_TRUE(store.save());
    EXPECT_EQ(strays(), std::vector<std::string>{});
    EXPECT_EQ(ottest::ReadFile(FilePath()), "after;\r\n");
}
#endif

// ---------------------------------------------------------------- threads of one process

// The file's entries, as a store reads them (every entry ends with ";" CR LF).
Entries EntriesOf(const std::string& bytes) {
    Entries entries;
    size_t start = 0;
    for (size_t end; (end = bytes.find(";\r\n", start)) != std::string::npos; start = end + 3)
        entries.push_back(bytes.substr(start, end - start));
    return entries;
}

// The file and its backups as each hold of the file ends, in the order the
// holds end. The layer's observer serialises the holds of every file for it
// (the holder takes `s_turn` on taking the file and leaves it on giving it
// back), so each snapshot is the file as its holder left it.
struct History {
    struct Snapshot {
        std::string file;
        std::vector<std::string> backups;  // .bak, .bak.2, ... as they are
    };
    // A write also holds the new file it puts in place: a thread's turn is
    // from its first hold to the last one it gives back.
    static void Observe(const otfile::HoldKey&, bool taken) {
        thread_local int depth = 0;
        if (taken) {
            if (depth++ == 0) s_turn.lock();
            return;
        }
        if (--depth != 0) return;
        Snapshot now{ottest::ReadFile(s_path), {}};
        for (int n = 1; n <= otfile::kBackupGenerations; ++n) {
            std::string backup = s_path + ".bak";
            if (n > 1) backup.append(1, '.').append(std::to_string(n));
            if (std::filesystem::exists(backup)) now.backups.push_back(ottest::ReadFile(backup));
        }
        s_snapshots.push_back(std::move(now));
        s_turn.unlock();
    }
    static inline std::mutex s_turn;
    static inline std::string s_path;
    static inline std::vector<Snapshot> s_snapshots;
};

TEST_F(TextSlotStoreTest, StoresOnThreadsOfOneProcessNeverLoseTheFileOrATextSilently) {
    // 16 stores on one file, each on its own thread: load, write its own slot
    // (one of the file's entries), save, again and again. Every load finds the
    // file's texts (a store never starts empty because another thread was
    // reading or writing it), every save
    // succeeds, and whenever a save replaces texts that its store had not
    // loaded (another store saved in between), the file it replaced is among
    // the backups: each version of the file is either kept in the next one
    // (apart from the slot its saver wrote) or is one of the backups then.
    constexpr int kThreads = 16, kRounds = 20;
    Entries base;
    std::string bytes;
    for (int k = 0; k < 8; ++k) {
        base.push_back("base " + std::to_string(k));
        bytes += base.back() + ";\r\n";
    }
    for (int t = 0; t < kThreads; ++t) bytes += "slot of thread " + std::to_string(t) + ";\r\n";
    ottest::WriteFile(FilePath(), bytes);
    History::s_path = FilePath();
    History::s_snapshots.clear();
    otfile::g_hold_observer.store(&History::Observe);

    std::vector<int> short_loads(kThreads, 0), failed_saves(kThreads, 0);
    std::vector<std::string> last_saved(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            TextSlotStore mine;
            mine.setPath(FilePath().c_str());
            mine.reset(32);
            for (int r = 0; r < kRounds; ++r) {
                mine.load();
                if (mine.count() != 8 + kThreads) ++short_loads[static_cast<size_t>(t)];
                for (int k = 0; k < 8; ++k) {
                    const char* text = mine.slotText(k);
                    if (text == nullptr || base[static_cast<size_t>(k)] != text) {
                        ++short_loads[static_cast<size_t>(t)];
                        break;
                    }
                }
                mine.select(8 + t);
                mine.writeSelected(("thread " + std::to_string(t) + " round " + std::to_string(r)).c_str());
                if (!mine.save()) {
                    ++failed_saves[static_cast<size_t>(t)];
                    continue;
                }
                std::string saved;
                for (int32_t k = 0; k < mine.count(); ++k) {
                    const char* text = mine.slotText(k);
                    saved += std::string(text != nullptr ? text : "") + ";\r\n";
                }
                last_saved[static_cast<size_t>(t)] = saved;
            }
        });
    for (auto& thread : threads) thread.join();
    otfile::g_hold_observer.store(nullptr);

    EXPECT_EQ(short_loads, std::vector<int>(kThreads, 0));
    EXPECT_EQ(failed_saves, std::vector<int>(kThreads, 0));

    // Each save, the last one included, left a file with all its entries and the base texts.
    const auto& history = History::s_snapshots;
    ASSERT_FALSE(history.empty());
    std::string previous = bytes;
    int versions = 0, silent_losses = 0, without_base = 0;
    for (const auto& now : history) {
        if (now.file == previous) continue;  // a read, or a retry after waiting
        ++versions;
        const Entries before = EntriesOf(previous), after = EntriesOf(now.file);
        if (after.size() != 8 + kThreads || !std::equal(base.begin(), base.end(), after.begin())) ++without_base;
        // Kept: every entry of the version before is in the new one, but for one slot (its saver's).
        int changed = 0;
        for (size_t k = 0; k < before.size(); ++k)
            if (k >= after.size() || after[k] != before[k]) ++changed;
        if (changed > 1 && std::find(now.backups.begin(), now.backups.end(), previous) == now.backups.end())
            ++silent_losses;
        previous = now.file;
    }
    EXPECT_EQ(versions, kThreads * kRounds);  // every save is a new version
    EXPECT_EQ(without_base, 0);
    EXPECT_EQ(silent_losses, 0);
    // The file as it ends is the last save of one of the stores.
    const std::string final_bytes = ottest::ReadFile(FilePath());
    EXPECT_EQ(final_bytes, previous);
    EXPECT_NE(std::find(last_saved.begin(), last_saved.end(), final_bytes), last_saved.end());
}

}  // namespace
