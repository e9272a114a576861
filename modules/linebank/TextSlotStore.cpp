#include "TextSlotStore.h"

#include <string.h>

#include <new>
#include <string>
#include <vector>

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
    m_holds_whole_file = false;  // whatever the file holds, the slots do not
}

bool TextSlotStore::storeEntry(const char* bytes, size_t length) {
    size_t copied = 0;
    char* text = CopyText(bytes, length, &copied);
    if (text == nullptr) return false;
    m_slots[m_count++] = text;
    if (copied > m_longest) m_longest = copied;
    if (copied < length) m_holds_whole_file = false;  // cut at a NUL
    return true;
}

void TextSlotStore::load() {
    reset(m_capacity);
    if (m_slots == nullptr) return;

    std::string data;
    otfile::FileStamp stamp;
    const otfile::WholeFileResult result = otfile::readWholeFile(m_path, &data, &stamp);
    if (result != otfile::WholeFileResult::Ok) {
        // No file at all leaves nothing to lose; any other failure leaves a
        // file that the store never read.
        m_known_file = otfile::FileStamp();
        m_holds_whole_file = result == otfile::WholeFileResult::CannotOpen && !otfile::fileExists(m_path);
        return;
    }
    m_known_file = stamp;
    m_holds_whole_file = true;  // until a byte is found that a save would not give back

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
            if (p + 1 < end && bytes[p + 1] != '\n') m_holds_whole_file = false;
            p += 2;
            q = p;
        } else {
            // The CR (or the end) belongs to the entry that is still open.
            p += 1;
        }
    }
    // Text after the last entry, or entries beyond the capacity, stay unread.
    if (q < end) m_holds_whole_file = false;
}

bool TextSlotStore::serialise(std::string* bytes) const {
    try {
        size_t total = 0;
        for (int32_t k = 0; k < m_count; ++k) {
            const char* text = m_slots[k];
            total += (text != nullptr ? strlen(text) : 0) + sizeof kTerminator;
        }
        bytes->clear();
        bytes->reserve(total);
        for (int32_t k = 0; k < m_count; ++k) {
            if (m_slots[k] != nullptr) bytes->append(m_slots[k]);
            bytes->append(kTerminator, sizeof kTerminator);
        }
        return true;
    } catch (...) {  // no memory for the buffer
        return false;
    }
}

bool TextSlotStore::save() {
    std::string bytes, backup;
    if (!serialise(&bytes)) return false;  // nothing written; the changes stay unsaved
    try {
        backup = std::string(m_path) + ".bak";
    } catch (...) {
        return false;
    }
    otfile::Replacement how;
    how.known = m_holds_whole_file ? &m_known_file : nullptr;
    how.backup_path = backup.c_str();
    otfile::FileStamp written;
    how.written = &written;
    // Written to a temporary file that replaces the old one only when complete.
    if (!otfile::writeWholeFile(m_path, bytes.data(), bytes.size(), how)) return false;
    m_modified = false;
    m_known_file = written;
    m_holds_whole_file = true;
    return true;
}

bool TextSlotStore::saveRecovery(std::string* where) const {
    try {
        std::string bytes;
        if (!serialise(&bytes)) return false;
        const std::string path(m_path);
        const size_t separator = path.find_last_of(otfile::kPathSeparators);
        const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
        // The file's own folder first, then the temporary folder. A path with
        // no folder (no file named) goes to the temporary folder alone, which
        // is a full path, so that the place can be told.
        std::vector<std::string> folders;
        if (separator != std::string::npos) folders.push_back(path.substr(0, separator + 1));
        std::string temporary;
        if (otfile::temporaryFolder(&temporary)) folders.push_back(temporary + otfile::kPathSeparator);
        for (const std::string& folder : folders) {
            for (int n = 1; n <= 100; ++n) {
                std::string candidate = folder;
                candidate.append(name.empty() ? "linebank" : name.c_str()).append(".recovered");
                if (n > 1) candidate.append(1, '-').append(std::to_string(n));
                candidate.append(".txt");
                if (otfile::writeNewFile(candidate.c_str(), bytes.data(), bytes.size())) {
                    *where = candidate;
                    return true;
                }
                if (!otfile::fileExists(candidate.c_str())) break;  // this folder takes no new file
            }
        }
        return false;
    } catch (...) {  // no memory for a path
        return false;
    }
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
    // A missing file or no access is ignored; once the file is gone there is
    // nothing left that a save could destroy.
    if (otfile::deleteFile(m_path)) {
        m_known_file = otfile::FileStamp();
        m_holds_whole_file = true;
    }
    m_modified = true;  // the next save leaves an empty file
}

void TextSlotStore::setPath(const char* path) {
    if (path == nullptr) path = kEmpty;
    strncpy(m_path, path, sizeof m_path - 1);
    m_path[sizeof m_path - 1] = '\0';
}
