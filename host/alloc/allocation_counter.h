// Counts memory allocations made while armed. In a normal build every program
// that links this library (othost_alloc_counter: the validator, the player and
// their tests) replaces the global operator new and, with glibc, malloc;
// module libraries that link the C++ runtime dynamically resolve their
// allocations to these replacements. Under AddressSanitizer the sanitizer's
// allocator hooks do the counting instead.
#ifndef OTHOST_ALLOC_ALLOCATION_COUNTER_H
#define OTHOST_ALLOC_ALLOCATION_COUNTER_H

#include <cstdint>
#include <string>

namespace othost {

class AllocationCounter {
public:
    // Whether counting can see a module's allocations in this build; when not,
    // *why says what stands in the way.
    static bool Available(std::string* why);
    // How the counting is done, for reports ("operator new and malloc replaced").
    static const char* Method();

    // Counting happens only between Arm and Disarm; Pause/Resume nest inside.
    static void Arm();
    static int64_t Disarm();  // the allocations counted since Arm
    static void Pause();
    static void Resume();
    static int64_t Count();

    // Counting on the calling thread alone, apart from Arm and Disarm: for a
    // thread that others run beside (an audio callback). Allocations made by
    // a thread between its ArmThread and DisarmThread add to ThreadCount.
    static void ArmThread();
    static void DisarmThread();
    static int64_t ThreadCount();
};

}  // namespace othost

#endif  // OTHOST_ALLOC_ALLOCATION_COUNTER_H
