// The text store with real content: a file of fuzzed bytes is loaded, a
// fuzzed list of selections, writes and clears is applied and the store is
// saved. The saved file must hold exactly the entries that were in the
// store, and loading it again must give back the same slots.
//
// Input: byte 0 sets the capacity (1..40), byte 1 the number of operations
// (0..15), then two bytes per operation, then the file's bytes. Texts that
// are written are cut from the file's bytes.
#include <cstring>
#include <string>
#include <vector>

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
