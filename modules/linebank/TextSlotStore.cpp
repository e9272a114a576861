#include "TextSlotStore.h"

#include <string.h>

#include <new>
#include <string>

#include "OTFileAccess.h"

namespace {

const char kTerminator[3] = {';', '\r', '\n'};
const char kEmpty[1] = {'\0'};

// A copy of the bytes up to the first NUL (at most `length`), or null when
// there is no memory for it.
char* CopyText(const char* bytes, size_t length, size_t* copied) {
    const void* nul = memchr(bytes, '\0', length);
    if (nul != nullptr) length = static_cast<size_t>(static_cast<const char*>(nul) - bytes);
    char* text = new (std::nothrow) char[length + 1];
    if (text == nullptr) return nullptr;
    memcpy(text, bytes, length);
    text[length] = '\0';
    *copied = length;
    return text;
}

}  // namespace

TextSlotStore::~TextSlotStore() {
    releaseTexts();
    delete[] m_slots;
}

void TextSlotStore::releaseTexts() {
    if (m_slots == nullptr) return;
    for (int32_t k = 0; k < m_capacity; ++k) {
        delete[] m_slots[k];
        m_slots[k] = nullptr;
    }
}

void TextSlotStore::reset(int32_t capacity) {
    if (capacity < kMinCapacity) capacity = kMinCapacity;
    if (capacity > kMaxCapacity) capacity = kMaxCapacity;
    releaseTexts();
    if (m_slots == nullptr || capacity != m_capacity) {
        char** slots = new (std::nothrow) char*[static_cast<size_t>(capacity)]();
        if (slots != nullptr) {
            delete[] m_slots;
            m_slots = slots;
            m_capacity = capacity;
        } else if (m_slots == nullptr) {
            m_capacity = capacity;  // no array at all: nothing may be touched
        }
        // else: the previous array and capacity stay, emptied
    }
    m_count = 0;
    m_selected = 0;
    m_modified = false;
    m_longest = 0;
}

bool TextSlotStore::storeEntry(const char* bytes, size_t length) {
    size_t copied = 0;
    char* text = CopyText(bytes, length, &copied);
    if (text == nullptr) return false;
    m_slots[m_count++] = text;
    if (copied > m_longest) m_longest = copied;
    return true;
}

void TextSlotStore::load() {
    reset(m_capacity);
    if (m_slots == nullptr) return;

    std::string data;
    if (otfile::readWholeFile(m_path, &data) != otfile::WholeFileResult::Ok) return;

    const char* bytes = data.data();
    const size_t end = data.size();
    size_t q = 0;  // start of the open entry
    size_t p = 0;  // scan position
    while (p < end && m_count < m_capacity) {
        const void* cr = memchr(bytes + p, '\r', end - p);
        p = cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - bytes) : end;
        if (p > q && bytes[p - 1] == ';') {
            if (!storeEntry(bytes + q, p - 1 - q)) {
                reset(m_capacity);  // out of memory: leave the store empty
                return;
            }
            if (p == end) break;
            // Skip the CR and the byte after it, whatever it is (normally LF).
            p += 2;
            q = p;
        } else {
            // The CR (or the end) belongs to the entry that is still open.
            p += 1;
        }
    }
}

void TextSlotStore::save() {
    size_t total = 0;
    for (int32_t k = 0; k < m_count; ++k) {
        const char* text = m_slots[k];
        total += (text != nullptr ? strlen(text) : 0) + sizeof kTerminator;
    }
    char* buffer = nullptr;
    if (total > 0) {
        buffer = new (std::nothrow) char[total];
        if (buffer == nullptr) return;  // nothing written; the changes stay unsaved
    }
    size_t at = 0;
    for (int32_t k = 0; k < m_count; ++k) {
        const char* text = m_slots[k];
        if (text != nullptr) {
            const size_t length = strlen(text);
            memcpy(buffer + at, text, length);
            at += length;
        }
        memcpy(buffer + at, kTerminator, sizeof kTerminator);
        at += sizeof kTerminator;
    }
    // Written to a temporary file that replaces the old one only when complete.
    if (otfile::writeWholeFile(m_path, buffer != nullptr ? buffer : kEmpty, total)) m_modified = false;
    delete[] buffer;
}

void TextSlotStore::writeSelected(const char* text, size_t length) {
    if (m_slots == nullptr) return;
    if (text == nullptr) {
        text = kEmpty;
        length = 0;
    }
    size_t copied = 0;
    char* copy = CopyText(text, length, &copied);
    if (copy == nullptr) return;
    char*& slot = m_slots[m_selected];
    if (slot == nullptr) {
        // A new entry.
        if (m_count < m_capacity) ++m_count;
    } else {
        // A slot holding a text, empty or not, is already counted in the
        // list: overwriting it is a replacement and leaves the count alone.
        delete[] slot;
    }
    slot = copy;
    if (copied > m_longest) m_longest = copied;
    m_modified = true;
}

void TextSlotStore::writeSelected(const char* text) { writeSelected(text, text != nullptr ? strlen(text) : 0); }

void TextSlotStore::select(int32_t k) {
    if (m_slots != nullptr && k >= 0 && k < m_capacity) m_selected = k;
}

const char* TextSlotStore::selectedText() const {
    const char* text = slotText(m_selected);
    return text != nullptr ? text : kEmpty;
}

const char* TextSlotStore::slotText(int32_t k) const {
    if (m_slots == nullptr || k < 0 || k >= m_capacity) return nullptr;
    return m_slots[k];
}

void TextSlotStore::clear() {
    reset(m_capacity);
    otfile::deleteFile(m_path);  // a missing file or no access is ignored
    m_modified = true;           // the next save leaves an empty file
}

void TextSlotStore::setPath(const char* path) {
    if (path == nullptr) path = kEmpty;
    strncpy(m_path, path, sizeof m_path - 1);
    m_path[sizeof m_path - 1] = '\0';
}
