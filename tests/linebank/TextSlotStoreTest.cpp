// The text store on its own: the file format as it loads and saves, the write
// counting rule, selection, and what failures leave behind.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "TextSlotStore.h"
#include "ot_test_support.h"

namespace {

using Entries = std::vector<std::string>;

using ottest::FileHolder;

// Google Test builds a new fixture object for each test, so the folder and the store start fresh
// and no test sees another's file or slots. The fixture gives the store neither a path nor a
// capacity: a test does that through LoadBytes, or by calling setPath and reset itself.
class TextSlotStoreTest : public ::testing::Test {
protected:
    std::string FilePath() const { return dir.File("bank.txt"); }

    // A store of `capacity` slots loaded from `bytes`.
    void LoadBytes(const std::string& bytes, int32_t capacity = 20) {
        // load has to come last: it reads the file named by setPath and keeps no more entries than
        // reset made room for.
        ottest::WriteFile(FilePath(), bytes);
        store.setPath(FilePath().c_str());
        store.reset(capacity);
        store.load();
    }

    // Walks slots 0 to count() - 1, so a text stored past the end of the list does not appear
    // here. The "<unset>" mark keeps a slot that was never filled apart from one that holds an
    // empty text.
    Entries Listed() const {
        Entries entries;
        for (int32_t k = 0; k < store.count(); ++k) {
            const char* text = store.slotText(k);
            entries.push_back(text != nullptr ? text : "<unset>");
        }
        return entries;
    }

    // Leaves `slot` selected afterwards. The slot must be within the capacity: select ignores any
    // other number, and the text would then land in the slot selected before.
    void Write(int32_t slot, const std::string& text) {
        store.select(slot);
        store.writeSelected(text.c_str());
    }

    ottest::TempDir dir;
    TextSlotStore store;
};

struct LoadCase {
    const char* what;
    std::string bytes;
    Entries entries;
};

TEST_F(TextSlotStoreTest, LoadFollowsTheLenientScan) {
    using namespace std::string_literals;
    // An entry ends at a ';' that is followed by CR or by the end of the file, and the byte after
    // that CR is skipped whatever it is. So "a;\rb;\r\n" gives "a", loses the 'b', and reads the
    // remaining ";\r\n" as an empty second entry. Text after the last such ending is dropped. The
    // s suffix on the NUL row keeps the bytes behind the NUL, which a plain literal would lose on
    // its way into std::string.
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
        // One store serves all rows, so entries left over from the previous row would show up as a
        // failure here.
        LoadBytes(c.bytes);
        EXPECT_EQ(Listed(), c.entries) << c.what;
        EXPECT_FALSE(store.hasUnsavedChanges()) << c.what;
    }
}

TEST_F(TextSlotStoreTest, SaveGivesTheSameBytesBack) {
    const std::string bytes = "alpha;\r\nline one\r\nline two;\r\n;\r\n\xE9\xFF;\r\n";
    LoadBytes(bytes);
    ASSERT_EQ(store.count(), 4);
    // Without this the bytes written by LoadBytes would still be there, and the comparison would
    // pass even if save did nothing.
    std::filesystem::remove(FilePath());
    store.save();
    EXPECT_EQ(ottest::ReadFile(FilePath()), bytes);
}

TEST_F(TextSlotStoreTest, CapacityBelowTheFileKeepsTheFirstEntries) {
    LoadBytes("a;\r\nb;\r\nc;\r\nd;\r\ne;\r\n", 3);
    EXPECT_EQ(Listed(), (Entries{"a", "b", "c"}));
    // save writes even though nothing has changed since the load, so d and e disappear from the
    // file.
    store.save();
    EXPECT_EQ(ottest::ReadFile(FilePath()), "a;\r\nb;\r\nc;\r\n");
}

TEST_F(TextSlotStoreTest, EmptySaveLeavesAnEmptyFile) {
    LoadBytes("a;\r\n");
    // reset empties the slots but keeps the path, so the save below empties the file that held
    // "a".
    store.reset(20);
    store.save();
    EXPECT_TRUE(std::filesystem::exists(FilePath()));
    EXPECT_EQ(std::filesystem::file_size(FilePath()), 0u);
}

TEST_F(TextSlotStoreTest, GapsInTheListAreSavedAsEmptyEntries) {
    store.setPath(FilePath().c_str());
    store.reset(20);
    Write(0, "zero");
    Write(2, "two");
    Write(3, "three");
    // Each write to an unset slot adds one to the count, wherever the slot lies.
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

    // Drops the texts and the count, so the next write starts from an empty list.
    store.reset(20);
    Write(5, "five");
    EXPECT_EQ(store.count(), 1);  // the list is slot 0 alone
    EXPECT_STREQ(store.slotText(5), "five");

    // An empty entry loaded from the file is part of the list: overwriting it
    // does not grow the list past the slot after it.
    LoadBytes("a;\r\n;\r\nc;\r\n");
    // If this counted as a new entry, the count would become 4 and the save would add an empty
    // fourth entry.
    Write(1, "b");
    EXPECT_EQ(store.count(), 3);
    store.save();
    EXPECT_EQ(ottest::ReadFile(FilePath()), "a;\r\nb;\r\nc;\r\n");
}

TEST_F(TextSlotStoreTest, WriteCopiesUpToTheFirstNul) {
    store.reset(4);
    const char bytes[] = {'a', 'b', '\0', 'c', 'd'};
    // The length of 5 is only an upper limit: copying stops at the NUL at index 2.
    store.writeSelected(bytes, sizeof bytes);
    EXPECT_STREQ(store.selectedText(), "ab");
    const char unterminated[] = {'x', 'y', 'z'};
    // This array has no NUL, so only the length ends the copy, and 'z' stays out.
    store.writeSelected(unterminated, 2);
    EXPECT_STREQ(store.selectedText(), "xy");
}

TEST_F(TextSlotStoreTest, SelectionStaysWithinTheSlots) {
    store.reset(5);
    store.select(3);
    EXPECT_EQ(store.selected(), 3);
    // Numbers outside 0 to 4 are ignored, not clamped: clamping would give 0 here and 4 for
    // select(5).
    store.select(-1);
    EXPECT_EQ(store.selected(), 3);
    store.select(5);
    EXPECT_EQ(store.selected(), 3);
    store.select(0);
    EXPECT_EQ(store.selected(), 0);
    EXPECT_STREQ(store.selectedText(), "");  // unset slot
}

TEST_F(TextSlotStoreTest, CapacityIsKeptWithinItsLimits) {
    for (int32_t capacity : {0, -1, INT32_MIN}) {
        store.reset(capacity);
        EXPECT_EQ(store.capacity(), 1) << capacity;
        store.select(0);
        store.writeSelected("only");
        EXPECT_STREQ(store.selectedText(), "only") << capacity;
        EXPECT_EQ(store.count(), 1);
        // With a single slot, index 1 is already out of range.
        store.select(1);
        EXPECT_EQ(store.selected(), 0);
    }
    // The request is cut to kMaxCapacity, and the write below checks that the highest slot can
    // really be used.
    store.reset(INT32_MAX);
    EXPECT_EQ(store.capacity(), TextSlotStore::kMaxCapacity);
    store.select(TextSlotStore::kMaxCapacity - 1);
    store.writeSelected("last");
    EXPECT_STREQ(store.slotText(TextSlotStore::kMaxCapacity - 1), "last");
}

TEST_F(TextSlotStoreTest, UnreadableFileLeavesTheStoreEmpty) {
    LoadBytes("a;\r\n");
    ASSERT_EQ(store.count(), 1);

    // A failed load must also drop what was loaded before, or the old texts would pass for the
    // contents of the new path.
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
    store.save();
    EXPECT_FALSE(std::filesystem::exists(path));
    // The flag stays set, so an owner that saves only on changes will try again.
    EXPECT_TRUE(store.hasUnsavedChanges());
    EXPECT_STREQ(store.slotText(0), "kept");
}

TEST_F(TextSlotStoreTest, FileHeldElsewhereFailsLoadAndSaveAndKeepsTheOldFile) {
    const std::string old_bytes = "first;\r\nsecond;\r\n";
    LoadBytes(old_bytes);
    Write(2, "third");
    {
        FileHolder holder(FilePath());
        ASSERT_TRUE(holder.Held());
        store.save();
        EXPECT_TRUE(store.hasUnsavedChanges());  // a later save may still succeed

        // A second store tests the failing load, so that the first one keeps its pending text for
        // the save after the release.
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

    // The same store saves again without a new write, which shows that the failed attempt lost
    // nothing.
    store.save();
    EXPECT_FALSE(store.hasUnsavedChanges());
    EXPECT_EQ(ottest::ReadFile(FilePath()), "first;\r\nsecond;\r\nthird;\r\n");
}

TEST_F(TextSlotStoreTest, ClearEmptiesTheSlotsAndDeletesTheFile) {
    LoadBytes("a;\r\nb;\r\n");
    store.select(1);
    store.clear();
    EXPECT_EQ(store.count(), 0);
    EXPECT_EQ(store.selected(), 0);
    EXPECT_EQ(store.slotText(0), nullptr);
    EXPECT_FALSE(std::filesystem::exists(FilePath()));
    // An emptied store counts as changed, so a later save leaves an empty file rather than none.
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
    // The load throws away "c", which was never saved, and brings back what the save above wrote.
    store.load();
    EXPECT_FALSE(store.hasUnsavedChanges());
    EXPECT_EQ(Listed(), (Entries{"b"}));
}

TEST_F(TextSlotStoreTest, LongPathIsCutAndTerminated) {
    // The length has to exceed kPathCapacity for the cut to be tested, so raise it along with that
    // constant. One byte of the capacity is the terminator.
    const std::string path(400, 'p');
    store.setPath(path.c_str());
    EXPECT_EQ(std::strlen(store.path()), static_cast<size_t>(TextSlotStore::kPathCapacity - 1));
}

}  // namespace
