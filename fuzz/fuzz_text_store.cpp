// The text store with real content: a file of fuzzed bytes is loaded, a
// fuzzed list of selections, writes and clears is applied and the store is
// saved. The saved file must hold exactly the entries that were in the
// store, and loading it again must give back the same slots.
//
// Then two stores on one file, as two instances (or two renders) on one
// texts file: the same operations, each on one of the two stores, with loads
// and saves among them. Every save leaves the file holding its store's
// entries, and a file that a save replaced without its store knowing it (the
// other store saved in between) is kept among the backups, none of which
// replaced another.
//
// Input: byte 0 sets the capacity (1..40), byte 1 the number of operations
// (0..15), then two bytes per operation, then the file's bytes. Texts that
// are written are cut from the file's bytes.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "OTFileAccess.h"
#include "TextSlotStore.h"
#include "fuzz_support.h"

namespace {

struct Input {
    int32_t capacity = 1;
    std::vector<std::pair<uint8_t, uint8_t>> ops;
    std::string file;
};

Input Split(const uint8_t* data, size_t size) {
    Input in;
    size_t at = 0;
    if (at < size) in.capacity = 1 + data[at++] % 40;
    const size_t count = at < size ? data[at++] % 16 : 0;
    for (size_t k = 0; k < count && at + 1 < size; ++k, at += 2) in.ops.emplace_back(data[at], data[at + 1]);
    in.file.assign(reinterpret_cast<const char*>(data) + at, size - at);
    return in;
}

// Slots 0..count-1 as they are written to a file: an unset slot as an empty text.
std::vector<std::string> Listed(const TextSlotStore& store) {
    std::vector<std::string> texts;
    for (int32_t k = 0; k < store.count(); ++k) {
        const char* text = store.slotText(k);
        texts.emplace_back(text != nullptr ? text : "");
    }
    return texts;
}

void CheckShape(const TextSlotStore& store) {
    otfuzz::Check(store.count() >= 0 && store.count() <= store.capacity(), "count within the capacity");
    otfuzz::Check(store.selected() >= 0 && store.selected() < store.capacity(), "selection within the capacity");
    otfuzz::Check(store.selectedText() != nullptr, "a selected text, empty when unset");
    for (int32_t k = 0; k < store.capacity(); ++k) {
        const char* text = store.slotText(k);
        if (text != nullptr) otfuzz::Check(std::strlen(text) <= store.longestText(), "longestText bounds every text");
    }
}

// The contents of every backup of `path` there is now.
std::vector<std::string> Backups(const std::filesystem::path& path) {
    std::vector<std::string> kept;
    for (int n = 1; n <= otfile::kBackupGenerations; ++n) {
        std::filesystem::path backup = path;
        backup += n == 1 ? std::string(".bak") : ".bak." + std::to_string(n);
        if (std::filesystem::exists(backup)) kept.push_back(otfuzz::ReadFile(backup));
    }
    return kept;
}

std::string Serialised(const std::vector<std::string>& texts) {
    std::string bytes;
    for (const std::string& text : texts) bytes += text + ";\r\n";
    return bytes;
}

// Two stores on one file, under the operations of the input.
void TwoStores(const std::filesystem::path& path, const Input& in) {
    std::error_code ec;
    for (int n = 1; n <= otfile::kBackupGenerations; ++n) {
        std::filesystem::path backup = path;
        backup += n == 1 ? std::string(".bak") : ".bak." + std::to_string(n);
        std::filesystem::remove(backup, ec);
    }
    otfuzz::WriteFile(path, in.file);
    TextSlotStore stores[2];
    std::string known[2];  // the file as each store last loaded or saved it
    for (int s = 0; s < 2; ++s) {
        stores[s].setPath(path.string().c_str());
        stores[s].reset(in.capacity);
        stores[s].load();
        known[s] = in.file;
    }
    for (const auto& [op, arg] : in.ops) {
        const int s = op >> 7;
        TextSlotStore& store = stores[s];
        switch (op % 4) {
            case 0: store.select(static_cast<int32_t>(arg % (in.capacity + 2)) - 1); break;
            case 1: {
                const size_t from = in.file.empty() ? 0 : arg % in.file.size();
                store.writeSelected(in.file.data() + from, std::min<size_t>(in.file.size() - from, arg % 23));
                break;
            }
            case 2: {
                const std::string before = otfuzz::ReadFile(path);
                const size_t backups_before = Backups(path).size();
                const std::vector<std::string> entries = Listed(store);
                otfuzz::Check(store.save(), "a save on a file nobody else holds succeeds");
                otfuzz::Check(otfuzz::ReadFile(path) == Serialised(entries),
                              "the saved file holds its store's entries");
                const std::vector<std::string> backups = Backups(path);
                otfuzz::Check(backups.size() >= backups_before, "a backup never goes while there is room");
                if (before != known[s] && backups_before < static_cast<size_t>(otfile::kBackupGenerations)) {
                    otfuzz::Check(std::find(backups.begin(), backups.end(), before) != backups.end(),
                                  "a file its store did not know is kept as a backup");
                }
                known[s] = otfuzz::ReadFile(path);
                break;
            }
            default:
                store.load();
                known[s] = otfuzz::ReadFile(path);
                break;
        }
        CheckShape(store);
    }
    otfuzz::Check(Backups(path).size() <= static_cast<size_t>(otfile::kBackupGenerations), "backups are bounded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path folder = otfuzz::FreshDir("store");
    const std::filesystem::path path = folder / "bank.txt";
    const Input in = Split(data, size);
    otfuzz::WriteFile(path, in.file);

    TextSlotStore store;
    store.setPath(path.string().c_str());
    store.reset(in.capacity);
    store.load();
    CheckShape(store);
    otfuzz::Check(!store.hasUnsavedChanges(), "a load leaves nothing unsaved");

    for (const auto& [op, arg] : in.ops) {
        switch (op % 4) {
            case 0:
                store.select(static_cast<int32_t>(arg) - 4);  // also below 0 and past the end
                break;
            case 1:
            case 2: {
                const size_t from = in.file.empty() ? 0 : arg % in.file.size();
                const size_t length = std::min<size_t>(in.file.size() - from, arg % 23);
                store.writeSelected(in.file.data() + from, length);
                otfuzz::Check(store.hasUnsavedChanges(), "a write is unsaved");
                break;
            }
            default:
                store.clear();
                otfuzz::Check(store.count() == 0, "a clear empties the store");
                break;
        }
        CheckShape(store);
    }

    TwoStores(folder / "shared.txt", in);

    const std::vector<std::string> before = Listed(store);
    store.save();
    otfuzz::Check(!store.hasUnsavedChanges(), "a save leaves nothing unsaved");
    std::string expected;
    for (const std::string& text : before) expected += text + ";\r\n";
    otfuzz::Check(otfuzz::ReadFile(path) == expected, "the saved file holds the entries and their terminators");

    // An entry holding ";" CR cannot be told from its terminator when read
    // back: the file format has no escape for it.
    for (const std::string& text : before)
        if (text.find(";\r") != std::string::npos) return 0;
    TextSlotStore again;
    again.setPath(path.string().c_str());
    again.reset(in.capacity);
    again.load();
    otfuzz::Check(Listed(again) == before, "a reload of the saved file gives the same slots");
    return 0;
}
