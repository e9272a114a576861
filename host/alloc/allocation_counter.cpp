#include "alloc/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Under AddressSanitizer and ThreadSanitizer the runtime owns malloc (and
// calls it while it starts, before instrumented code may run): allocations
// are counted through its hooks instead of a replacement.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OTHOST_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OTHOST_SANITIZER_ALLOCATOR 1
#endif
#endif

#if defined(OTHOST_SANITIZER_ALLOCATOR)
// The sanitizer runtime's hook interface (declared here: its header is not
// installed everywhere the runtime is).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

std::atomic<int32_t> g_armed{0};   // 1 while counting
std::atomic<int32_t> g_paused{0};  // nesting depth of Pause
std::atomic<int64_t> g_count{0};
std::atomic<int64_t> g_thread_count{0};
// Static thread-local storage: reading it from inside malloc allocates nothing.
#if defined(__GNUC__) && !defined(_WIN32)
__attribute__((tls_model("initial-exec")))
#endif
thread_local bool t_armed = false;

inline void Note() {
    if (g_armed.load(std::memory_order_relaxed) != 0 && g_paused.load(std::memory_order_relaxed) == 0)
        g_count.fetch_add(1, std::memory_order_relaxed);
    if (t_armed) g_thread_count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace othost {

void AllocationCounter::Arm() {
    g_count.store(0, std::memory_order_relaxed);
    g_paused.store(0, std::memory_order_relaxed);
    g_armed.store(1, std::memory_order_relaxed);
}

int64_t AllocationCounter::Disarm() {
    g_armed.store(0, std::memory_order_relaxed);
    return g_count.load(std::memory_order_relaxed);
}

void AllocationCounter::Pause() { g_paused.fetch_add(1, std::memory_order_relaxed); }
void AllocationCounter::Resume() { g_paused.fetch_sub(1, std::memory_order_relaxed); }
int64_t AllocationCounter::Count() { return g_count.load(std::memory_order_relaxed); }

void AllocationCounter::ArmThread() { t_armed = true; }
void AllocationCounter::DisarmThread() { t_armed = false; }
int64_t AllocationCounter::ThreadCount() { return g_thread_count.load(std::memory_order_relaxed); }

}  // namespace othost

#if defined(OTHOST_SANITIZER_ALLOCATOR)

// The sanitizer owns malloc and operator new; its hooks see every allocation,
// the modules' included.
namespace {
void MallocHook(const volatile void*, size_t) { Note(); }
void FreeHook(const volatile void*) {}
const bool g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(&MallocHook, &FreeHook) != 0;
}  // namespace

namespace othost {
bool AllocationCounter::Available(std::string* why) {
    if (!g_hooks_installed && why) *why = "the sanitizer refused the allocation hooks";
    return g_hooks_installed;
}
const char* AllocationCounter::Method() { return "sanitizer allocation hooks"; }
}  // namespace othost

#else

#if defined(__GLIBC__)
// glibc lets a program replace malloc; these forward to its own allocator so
// that allocations made with malloc (by the modules or by the C++ runtime on
// their behalf) are counted too.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
    Note();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    Note();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    Note();
    return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}
namespace {
inline void* CountedMalloc(std::size_t size) { return std::malloc(size); }  // counted above
}  // namespace
#else
namespace {
inline void* CountedMalloc(std::size_t size) {
    Note();
    return std::malloc(size);
}
}  // namespace
#endif

// Replacements of the global allocation functions. Every plain form of
// operator new goes through the first one; the aligned forms are left to the
// runtime (the modules use none).
void* operator new(std::size_t size) {
    for (;;) {
        if (void* p = CountedMalloc(size != 0 ? size : 1)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return ::operator new(size, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace othost {
bool AllocationCounter::Available(std::string* why) {
#if defined(_WIN32)
    // Module DLLs carry their own statically linked runtime and its allocator.
    if (why) *why = "module DLLs allocate through their own static runtime, which this program cannot see";
    return false;
#else
    (void)why;
    return true;
#endif
}
const char* AllocationCounter::Method() {
#if defined(__GLIBC__)
    return "operator new and malloc replaced";
#else
    return "operator new replaced";
#endif
}
}  // namespace othost

#endif
