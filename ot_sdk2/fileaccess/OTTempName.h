// The names of the temporary files that whole-file writes make beside their
// target, "<file name>.<16 hex digits>.ottmp", shared by both backends so that
// a sweep recognises exactly what a writer makes.
#ifndef OT_FILEACCESS_TEMP_NAME_H
#define OT_FILEACCESS_TEMP_NAME_H

#include <stddef.h>
#include <string.h>

namespace otfile {

inline constexpr char kTempSuffix[] = ".ottmp";
inline constexpr size_t kTempHexDigits = 16;

// True for a name of that form. `same` compares the suffix (case-blind where
// the file system is).
inline bool IsTempName(const char* name, int (*same)(const char*, const char*)) {
    const size_t length = strlen(name);
    const size_t suffix = sizeof kTempSuffix - 1;
    if (length < 2 + kTempHexDigits + suffix) return false;  // at least one byte of a file name, then "."
    if (same(name + length - suffix, kTempSuffix) != 0) return false;
    const char* hex = name + length - suffix - kTempHexDigits;
    for (size_t i = 0; i < kTempHexDigits; ++i) {
        const char c = hex[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return hex[-1] == '.';
}

}  // namespace otfile

#endif  // OT_FILEACCESS_TEMP_NAME_H
