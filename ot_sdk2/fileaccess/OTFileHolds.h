// The files that this process's users of the file-access layer hold at the
// moment, by the file's identity, shared by both backends. Internal to the
// layer (not installed); the layer's tests include it to watch the holds.
//
// Why a table beside the system's lock: a whole-file read or write holds its
// file without sharing (an exclusive flock on POSIX, share mode 0 on
// Windows), which keeps out other processes. Between two threads of one
// process (the patches of `othost render -j`, Python threads, two linebank
// instances in one patch) that lock alone made the second user fail at once,
// and a text store whose load failed stayed empty and could later replace the
// file's texts with what little it held. So within one process a second user
// of a file WAITS here until the holder is done, and only then takes the
// system's lock; a holder in another process still makes it fail at once, as
// before. The wait cannot deadlock and stays short: a hold lasts one
// whole-file read or write, and no user waits while it holds an entry but a
// writer taking the entry of the new file it made, which nobody else can
// hold yet (it keeps readers of the name waiting until that file's lock ends).
//
// Entries are keyed by identity, not by name, so that hard links and
// different spellings of one path are one file: the volume and file number
// of an existing file (device and inode on POSIX, volume serial number and
// file index on Windows); for a name that no file has yet (a write that
// creates the file), the identity of its folder and the name in it.
// A file's identity changes when a write replaces it (the new bytes are a new
// file moved onto the name), so a user that waited checks afterwards that
// its name still leads to the file it waited for, and starts again if not.
//
// Standard C++ only: the layer is compiled into every deliverable that
// touches files, also the 32-bit Windows DLLs (MinGW-w64 with the POSIX
// thread model, see cmake/mingw-i686.cmake, linked statically). Each copy of
// the layer (each deliverable) has its own table; two copies in one process
// keep each other out through the system's lock only, as two processes do.
#ifndef OT_FILEACCESS_HOLDS_H
#define OT_FILEACCESS_HOLDS_H

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace otfile {

struct HoldKey {
    uint64_t volume = 0;
    uint64_t index = 0;
    // Empty: the existing file (volume, index). Otherwise a name not yet
    // taken in the folder (volume, index), compared as the file system does.
    std::string name;
};

inline bool operator==(const HoldKey& a, const HoldKey& b) {
    return a.volume == b.volume && a.index == b.index && a.name == b.name;
}

// For tests: told when a user of this copy of the layer has taken an entry
// (`taken` true) and just before it gives it back (false), while it holds the
// file; called outside the table's lock, from the user's thread.
using HoldObserver = void (*)(const HoldKey& key, bool taken);
inline std::atomic<HoldObserver> g_hold_observer{nullptr};

class HoldTable {
public:
    // Waits until no other user of this process holds `key`, then holds it.
    // Throws (std::bad_alloc, std::system_error) only when it could not.
    void take(const HoldKey& key) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_free.wait(lock, [&] { return std::find(m_held.begin(), m_held.end(), key) == m_held.end(); });
        m_held.push_back(key);
    }
    // True when a user of this process other than one holding `mine` (an
    // empty key: any user) holds a file at the moment.
    bool othersHold(const HoldKey& mine) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool own = std::find(m_held.begin(), m_held.end(), mine) != m_held.end();
        return m_held.size() > (own ? 1u : 0u);
    }
    void give(const HoldKey& key) noexcept {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = std::find(m_held.begin(), m_held.end(), key);
            if (it != m_held.end()) m_held.erase(it);
        }
        m_free.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    std::vector<HoldKey> m_held;  // a handful at most: one per thread at work
};

inline HoldTable& Holds() {
    static HoldTable table;
    return table;
}

// One entry of the table, held until release() or the end of the scope.
// Declared before the descriptors or handles of the file it guards, so that
// those close (and the system's lock ends) before the next user of this
// process takes the file.
class Hold {
public:
    Hold() = default;
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    void take(HoldKey key) {
        release();
        Holds().take(key);
        m_key = std::move(key);
        m_held = true;
        if (const HoldObserver observer = g_hold_observer.load()) observer(m_key, true);
    }
    void release() noexcept {
        if (!m_held) return;
        if (const HoldObserver observer = g_hold_observer.load()) observer(m_key, false);
        m_held = false;
        Holds().give(m_key);
    }

private:
    HoldKey m_key;
    bool m_held = false;
};

// How many times a user starts again because the file it waited for was
// replaced meanwhile; each time means another user completed a write.
constexpr int kHoldAttempts = 1000;

// How long a whole-file read or write waits for a file that a user in another
// process holds (two renders on one texts file): a hold lasts one whole-file
// read or write, so a wait this long means the other is stuck or holds it on
// purpose, and the read or write fails as before. The layer's tests shorten it.
inline std::atomic<int> g_busy_wait_ms{2000};

// The pauses of one such wait: short at first, as a hold is short, then
// longer, until the bound has passed.
class BusyWait {
public:
    // Pauses and answers true while the bound has not passed; false at once after.
    bool again() {
        const auto now = std::chrono::steady_clock::now();
        if (!m_started) {
            m_started = true;
            m_deadline = now + std::chrono::milliseconds(g_busy_wait_ms.load());
        }
        if (now >= m_deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(m_pause, m_deadline - now));
        if (m_pause < std::chrono::milliseconds(16)) m_pause *= 2;
        return true;
    }

private:
    bool m_started = false;
    std::chrono::steady_clock::time_point m_deadline;
    std::chrono::steady_clock::duration m_pause = std::chrono::milliseconds(1);
};

}  // namespace otfile

#endif  // OT_FILEACCESS_HOLDS_H
