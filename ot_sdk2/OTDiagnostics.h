// Framework self-checks, compiled only when OT_DIAGNOSTICS is defined. A failed
// check prints its condition text, the framework's source name and the line,
// then stops the program. In other builds a check is absent.
#ifndef OT_DIAGNOSTICS_H
#define OT_DIAGNOSTICS_H

#define OT_SOURCE_NAME "..\\ot_sdk2\\OTModule_base"

#ifdef OT_DIAGNOSTICS
namespace ot {
[[noreturn]] void DiagnosticFailure(const char* condition, const char* source, int line);
}
#define OT_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::ot::DiagnosticFailure(#condition, OT_SOURCE_NAME, __LINE__))
// A check whose report gives `text` in place of the condition as written.
#define OT_CHECK_AS(condition, text) \
    ((condition) ? static_cast<void>(0) : ::ot::DiagnosticFailure(text, OT_SOURCE_NAME, __LINE__))
#else
#define OT_CHECK(condition) static_cast<void>(0)
#define OT_CHECK_AS(condition, text) static_cast<void>(0)
#endif

#endif  // OT_DIAGNOSTICS_H
