// The text array's slots and the text file that mirrors them.
//
// File format: a sequence of entries, each the entry's bytes followed by ";"
// CR LF. No header, nothing after the last terminator; bytes are kept exactly
// as they are (no code-page conversion). Reading is lenient: an entry ends only
// at a ";" directly followed by CR, so texts may span several lines.
//
// The store knows no pins and no host: its owner sets the capacity and the
// path and decides when each operation runs. No operation throws.
#ifndef LINEBANK_TEXT_SLOT_STORE_H
#define LINEBANK_TEXT_SLOT_STORE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "OTFileAccess.h"

class TextSlotStore {
public:
    static constexpr int32_t kInitialCapacity = 20;
    // Capacities are kept within 1..kMaxCapacity: every selection, write and
    // display needs one slot, and the array must stay affordable to allocate.
    static constexpr int32_t kMinCapacity = 1;
    static constexpr int32_t kMaxCapacity = 1 << 20;
    static constexpr int32_t kPathCapacity = 260;

    TextSlotStore() = default;
    ~TextSlotStore();
    TextSlotStore(const TextSlotStore&) = delete;
    TextSlotStore& operator=(const TextSlotStore&) = delete;

    // Releases every text and makes `capacity` unset slots (clamped to
    // kMinCapacity..kMaxCapacity); count and selection go to 0. When the new
    // array cannot be allocated the previous array and capacity are kept,
    // emptied.
    void reset(int32_t capacity);
    // reset at the current capacity, then reads the file at the path. A file
    // that cannot be read (missing, held by another user, too large, not an
    // ordinary file) leaves the store empty.
    void load();
    // Replaces the file at the path with slots 0 to count - 1; true when the
    // file now holds them. The old file stays as it was if anything fails, and
    // the slots keep their texts either way. Before replacing a file whose
    // bytes the store does not hold in full (text it could not parse, entries
    // beyond the capacity, a file it could not read or that changed on disk
    // since it was loaded or saved), the old file is kept as "<path>.bak",
    // or when that holds an earlier backup as "<path>.bak.2" and so on
    // (otfile::Replacement tells the rule).
    bool save();
    // Writes slots 0 to count - 1 to a new recovery file, for when save()
    // failed: "<file name>.recovered.txt" in the file's folder, or failing
    // that in the user's temporary folder (with no folder in the path, as
    // when no file is named: "linebank.recovered.txt" there alone); "-2",
    // "-3", ... go before ".txt" when the name is taken. True with the
    // file's path in `where`.
    bool saveRecovery(std::string* where) const;
    // Stores a copy of `text` (its bytes up to the first NUL, at most
    // `length`) in the selected slot.
    void writeSelected(const char* text, size_t length);
    void writeSelected(const char* text);
    // Selects slot k when 0 <= k < capacity; otherwise keeps the selection.
    void select(int32_t k);
    // The text of the selected slot; an empty text when it is unset.
    const char* selectedText() const;
    // reset at the current capacity, then deletes the file at the path.
    void clear();

    // True after a write or a clear that no save or load has followed yet.
    bool hasUnsavedChanges() const { return m_modified; }
    bool hasSlots() const { return m_slots != nullptr; }

    int32_t capacity() const { return m_capacity; }
    // The slots a save writes (up to the last one set). The module does not
    // ask; the store's tests and fuzz target read it to check what was loaded.
    int32_t count() const { return m_count; }
    int32_t selected() const { return m_selected; }
    // Slot k's text, or null when it is unset or does not exist. The module
    // reads the selected one only; tests read any.
    const char* slotText(int32_t k) const;
    // An upper bound of the length of every text held.
    size_t longestText() const { return m_longest; }

    // The path buffer, written by the owner (kPathCapacity bytes).
    char* pathBuffer() { return m_path; }
    const char* path() const { return m_path; }
    // Copies a path into the buffer, cut to fit and always terminated. For
    // the store's tests and fuzz target; the module resolves into pathBuffer().
    void setPath(const char* path);

private:
    void releaseTexts();
    bool storeEntry(const char* bytes, size_t length);
    // The file's bytes for slots 0 to count - 1, or false when there is no memory.
    bool serialise(std::string* bytes) const;

    int32_t m_capacity = kInitialCapacity;
    char** m_slots = nullptr;  // m_capacity entries; null entry: unset slot
    int32_t m_count = 0;
    int32_t m_selected = 0;
    char m_path[kPathCapacity] = {};
    bool m_modified = false;
    size_t m_longest = 0;
    // The file as last loaded or saved, when the slots hold every byte of it
    // (or there was no file); the file is then replaced without a backup
    // while it stays as it was.
    otfile::FileStamp m_known_file;
    bool m_holds_whole_file = false;
};

#endif  // LINEBANK_TEXT_SLOT_STORE_H
