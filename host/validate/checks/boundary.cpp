// The library at the host boundary: its exports, refusals, identity, pin
// declarations and fresh records.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "alloc/allocation_counter.h"
#include "checks/common.h"
#include "export_table.h"

namespace othost::validate::checks {

namespace {

// CheckIdentity looks up the reported framework version here. Its failure text spells the same
// numbers out by hand, so a change to this list needs the same change there.
const int32_t kFrameworkVersions[] = {2080, 2120, 2180, 2230};
// CheckPins masks a pin's flags with the complement of this set. A bit left over is reported as
// unknown, so a newly supported flag has to be added here first.
constexpr int32_t kKnownFlags =
    IO_REPEAT_LAST | IO_FILE_NAME | IO_PRIVATE | IO_LEVEL_INPUT | IO_UI_COMMUNICATION | IO_DSP_ALSO | IO_PATCH_STORE;
// A host callback that only counts: creation must not call the host.
int g_counting_calls = 0;
// Answers 0 to every opcode. The counter is global and never resets itself, so a check sets it to
// 0 before the calls it wants to measure.
intptr_t CountingCallback(void*, int32_t, int32_t, int32_t, void*, float) {
    ++g_counting_calls;
    return 0;
}

}  // namespace

// Reads the export table from the file at ctx.path and does not call the library. The names must
// match the two wanted ones one for one: a missing, extra or repeated name fails.
CheckResult CheckExports(Context& ctx) {
    ExportTable table;
    std::string error;
    if (!ReadExportTable(ctx.path, &table, &error)) return Fail("cannot read the export table: " + error);
    // Sorting a copy makes the comparison independent of the table's order, while the report still
    // lists the names in the order they were read.
    std::vector<std::string> names = table.names;
    std::sort(names.begin(), names.end());
    // Compared element by element with the sorted names, so these entries must stand in ascending
    // order themselves.
    const std::vector<std::string> wanted = {OT_GET_MODULE_PROPERTIES_NAME, OT_MAKE_MODULE_NAME};
    std::string list;
    for (const std::string& n : table.names) list += (list.empty() ? "" : ", ") + n;
    // An export without a name cannot show up in the list of names, so it is tested on its own and
    // fails even when both names are right.
    if (names != wanted || table.unnamed != 0) {
        std::string detail = table.format + " exports " + std::to_string(table.names.size()) + " names (" + list + ")";
        if (table.unnamed != 0) detail += " and " + std::to_string(table.unnamed) + " exports by ordinal only";
        return Fail(detail + "; exactly getModuleProperties and makeModule expected");
    }
    return Pass(table.format + " exports exactly " + list);
}

// Makes calls that the library has to turn down and gathers every deviation before it answers.
// Three things are watched around the calls: the answer, what was written to the caller's memory,
// and whether memory was allocated or the host called.
CheckResult CheckRefusals(Context& ctx) {
    std::string problems;
    std::string why;
    // Without a working counter the check still runs. The allocation total then stays 0, and the
    // passing text gives the reason in place of a claim about allocations.
    const bool counting = AllocationCounter::Available(&why);
    int64_t allocations = 0;
    // The tests below compare addresses, not characters, so even a write of an equal text would be
    // noticed.
    static const char kSentinel[] = "untouched";
    // Index 0 is the one CheckIdentity expects to be answered. The list takes its near neighbours
    // and both ends of the int32_t range.
    for (int32_t index : {1, 2, -1, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
        ModuleProperties props{kSentinel, kSentinel, kSentinel, 0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A};
        // The counter is armed around the library call alone, because the strings built for the
        // problem list allocate too and would be charged to the library.
        if (counting) AllocationCounter::Arm();
        const int32_t answer = ctx.library->GetModuleProperties()(index, &props);
        if (counting) allocations += AllocationCounter::Disarm();
        if (answer != 0)
            problems += "; getModuleProperties(" + std::to_string(index) + ") answers " + std::to_string(answer);
        // sdk_version is left out on purpose: a refused call may write that field, but no other.
        if (props.name != kSentinel || props.id != kSentinel || props.about != kSentinel || props.flags != 0x5A5A5A5A ||
            props.reserved != 0x5A5A5A5A)
            problems += "; getModuleProperties(" + std::to_string(index) + ") wrote more than sdk_version";
    }
    // Pairs of module number and role. The first four have a module number other than 0; the last
    // four have module 0 with a role that does not exist. Module 0 with role 1 or 2 is missing
    // because CheckRecords creates those.
    const int32_t cases[][2] = {{1, 1}, {-1, 1}, {1, 2}, {7, 1}, {0, 0}, {0, 3}, {0, -1}, {0, 100}};
    g_counting_calls = 0;
    int host_data = 0;
    for (const auto& c : cases) {
        if (counting) AllocationCounter::Arm();
        void* record = ctx.library->MakeModule()(c[0], c[1], &CountingCallback, &host_data);
        if (counting) allocations += AllocationCounter::Disarm();
        if (record != nullptr)
            problems += "; makeModule(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ") created an instance";
    }
    if (g_counting_calls != 0)
        problems += "; refused makeModule calls called the host " + std::to_string(g_counting_calls) + " times";
    if (allocations != 0) problems += "; refused calls allocated memory " + std::to_string(allocations) + " times";
    // Each problem is appended with a leading "; ", so dropping two characters removes the
    // separator before the first one. The other checks here build their lists the same way.
    if (!problems.empty()) return Fail(problems.substr(2));
    return Pass(std::string("other module numbers and roles answer 0 or null") +
                (counting ? " and allocate nothing" : " (allocations not counted: " + why + ")"));
}

// Asks for module 0 once as the reference and three more times for comparison. A missing text ends
// the check early; changes between calls are collected.
CheckResult CheckIdentity(Context& ctx) {
    ModuleProperties first{};
    if (ctx.library->GetModuleProperties()(0, &first) == 0) return Fail("getModuleProperties(0) answers 0");
    std::string problems;
    if (first.name == nullptr || first.name[0] == '\0') problems += "; name missing";
    if (first.id == nullptr || first.id[0] == '\0') problems += "; id missing";
    if (first.about == nullptr || first.about[0] == '\0') problems += "; about text missing";
    // Has to return before the next line, since building a std::string from a null pointer is
    // undefined.
    if (!problems.empty()) return Fail(problems.substr(2));
    // Own copies, so that the comparisons do not depend on memory the library may reuse for a
    // later answer.
    const std::string name = first.name, id = first.id, about = first.about;
    for (int k = 0; k < 3; ++k) {
        ModuleProperties again{};
        if (ctx.library->GetModuleProperties()(0, &again) == 0)
            return Fail("a repeated getModuleProperties(0) answers 0");
        // The null test comes first because comparing a std::string with a null pointer is
        // undefined.
        if (again.name == nullptr || name != again.name) problems += "; name changed between calls";
        if (again.id == nullptr || id != again.id) problems += "; id changed between calls";
        if (again.about == nullptr || about != again.about) problems += "; about text changed between calls";
        if (again.sdk_version != first.sdk_version) problems += "; framework version changed between calls";
    }
    // The texts of the first answer must still hold after the later calls.
    if (name != first.name || id != first.id || about != first.about) problems += "; the first answer's texts changed";
    if (std::find(std::begin(kFrameworkVersions), std::end(kFrameworkVersions), first.sdk_version) ==
        std::end(kFrameworkVersions))
        problems +=
            "; framework version " + std::to_string(first.sdk_version) + " is not one of 2080, 2120, 2180, 2230";
    if (!problems.empty()) {
        // One mention of each fault is enough.
        std::set<std::string> seen;
        std::string unique;
        // Splits at each ';' and drops the space that follows it. "name changed between calls;
        // name changed between calls" gives two equal parts, and only the first gets into the
        // result. This works because no message in this check contains a semicolon of its own.
        std::stringstream parts(problems.substr(2));
        for (std::string part; std::getline(parts, part, ';');) {
            if (!part.empty() && part[0] == ' ') part.erase(0, 1);
            if (seen.insert(part).second) unique += (unique.empty() ? "" : "; ") + part;
        }
        return Fail(unique);
    }
    return Pass("name " + Quote(name) + ", id " + Quote(id) + ", version " + std::to_string(first.sdk_version) +
                ", stable over 4 calls");
}

// Returns a description of the first difference, or an empty string when the lists agree. Each
// list must come with the record it was enumerated from, because variable addresses are compared
// as offsets into that record.
std::string ComparePins(const std::vector<PinInfo>& a, const std::vector<PinInfo>& b, const void* record_a,
                        const void* record_b) {
    if (a.size() != b.size()) return std::to_string(a.size()) + " pins, then " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        const PinInfo& x = a[i];
        const PinInfo& y = b[i];
        const std::string where = "pin " + std::to_string(i) + " " + Quote(x.name) + ": ";
        if (x.name != y.name) return where + "name became " + Quote(y.name);
        if (x.direction != y.direction) return where + "direction changed";
        if (x.datatype != y.datatype) return where + "data type changed";
        if (x.flags != y.flags) return where + "flags changed";
        if (x.has_default != y.has_default || x.default_text != y.default_text) return where + "default changed";
        if (x.has_extra != y.has_extra || x.extra != y.extra) return where + "list or extension changed";
        // Two instances lie at different addresses, so raw pointers would always differ. A
        // variable 64 bytes into each record gives 64 on both sides and counts as the same field.
        const intptr_t ox = x.variable_address
                                ? reinterpret_cast<const char*>(x.variable_address) - static_cast<const char*>(record_a)
                                : 0;
        const intptr_t oy = y.variable_address
                                ? reinterpret_cast<const char*>(y.variable_address) - static_cast<const char*>(record_b)
                                : 0;
        // A null address and a variable at the very start of the record both give offset 0, so
        // null is compared separately.
        if ((x.variable_address == nullptr) != (y.variable_address == nullptr) || ox != oy)
            return where + "module field changed";
    }
    return "";
}

// First compares repeated enumerations with each other, then judges each declaration by itself.
// The second part runs only if the first found nothing, so its findings hold for every
// enumeration.
CheckResult CheckPins(Context& ctx) {
    // A bound for modules that never report the end of their pins. A list that reaches it fails,
    // so the largest accepted count is 4095.
    const int32_t kLimit = 4096;
    void* r1 = ctx.library->MakeModule()(0, OT_ROLE_DSP, nullptr, nullptr);
    void* r2 = ctx.library->MakeModule()(0, OT_ROLE_DSP, nullptr, nullptr);
    if (r1 == nullptr || r2 == nullptr) return Fail("makeModule(0, 1) created no instance");
    ModuleRecord* a = static_cast<ModuleRecord*>(r1);
    ModuleRecord* b = static_cast<ModuleRecord*>(r2);
    std::string problem;
    const std::vector<PinInfo> first = EnumeratePins(a, 0, kLimit);
    if (static_cast<int32_t>(first.size()) >= kLimit) problem = "pin enumeration never ends";
    // Three repeats after the first enumeration, stopping at the first difference. Both sides come
    // from the same record, hence the same base twice.
    for (int k = 0; k < 3 && problem.empty(); ++k) {
        const std::string diff = ComparePins(first, EnumeratePins(a, 0, kLimit), a, a);
        if (!diff.empty()) problem = "declarations differ between enumerations: " + diff;
    }
    if (problem.empty()) {
        // Here the lists belong to different records, so each gets its own base.
        const std::string diff = ComparePins(first, EnumeratePins(b, 0, kLimit), a, b);
        if (!diff.empty()) problem = "declarations differ between two instances: " + diff;
    }
    // Both instances are closed before a found problem is returned, so a failure does not leave
    // them open. The loop further down reads only the collected PinInfo values, not the records.
    a->dispatcher(a, MD_CLOSE, 0, 0, nullptr, 0.0f);
    b->dispatcher(b, MD_CLOSE, 0, 0, nullptr, 0.0f);
    if (!problem.empty()) return Fail(problem);
    std::string problems;
    for (const PinInfo& p : first) {
        const std::string where = "; pin " + std::to_string(p.number) + " " + Quote(p.name) + ": ";
        if (p.name.empty()) problems += where + "no name";
        if (p.direction != DR_IN && p.direction != DR_OUT && p.direction != DR_SETTING)
            problems += where + "unknown direction " + std::to_string(p.direction);
        if (std::string(DataTypeName(p.datatype)) == "unknown")
            problems += where + "unknown data type " + std::to_string(p.datatype);
        // Prints only the unknown bits, so a known flag set beside them does not obscure the
        // report.
        if ((p.flags & ~kKnownFlags) != 0)
            problems += where + "unknown flags " + Hex(static_cast<uint32_t>(p.flags & ~kKnownFlags));
        // Outputs may carry IO_PATCH_STORE alone; an input or setting needs at least one of the
        // two other flags with it.
        if ((p.flags & IO_PATCH_STORE) != 0 && (p.flags & (IO_PRIVATE | IO_UI_COMMUNICATION)) == 0 &&
            p.direction != DR_OUT)
            problems += where + "IO_PATCH_STORE on an input without IO_PRIVATE or IO_UI_COMMUNICATION";
        // Only enum pins need item text. The parsed items are thrown away: what counts is that the
        // text parses.
        if (p.datatype == DT_ENUM) {
            std::vector<EnumItem> items;
            if (!p.has_extra || p.extra.empty())
                problems += where + "list without items";
            else if (!ParseItemList(p.extra, &items))
                problems += where + "item list " + Quote(p.extra) + " does not parse";
        }
    }
    if (!problems.empty()) return Fail(problems.substr(2));
    return Pass(std::to_string(first.size()) + " declarations, the same on 4 enumerations and on a second instance");
}

// Examines three DSP records that are open at the same time, then up to two panel records one
// after the other. The field values are those right after creation, before this check has sent
// anything to the dispatcher.
CheckResult CheckRecords(Context& ctx) {
    std::string problems;
    std::vector<ModuleRecord*> records;
    // One variable for each instance, so that a record holding another instance's pointer is
    // caught.
    int host_data[3] = {0, 0, 0};
    g_counting_calls = 0;
    for (int k = 0; k < 3; ++k) {
        void* r = ctx.library->MakeModule()(0, OT_ROLE_DSP, &CountingCallback, &host_data[k]);
        if (r == nullptr) {
            problems += "; makeModule(0, 1) created no instance";
            // Records created so far are still examined and closed below.
            break;
        }
        records.push_back(static_cast<ModuleRecord*>(r));
    }
    uint32_t magic = 0;
    for (size_t k = 0; k < records.size(); ++k) {
        const ModuleRecord& r = *records[k];
        const std::string who = "; DSP record " + std::to_string(k + 1) + ": ";
        // The first record sets the magic that the others have to match; the value itself is free
        // as long as it is not 0.
        if (k == 0) magic = static_cast<uint32_t>(r.magic);
        if (r.magic == 0) problems += who + "magic is 0";
        if (static_cast<uint32_t>(r.magic) != magic)
            problems += who + "magic " + Hex(static_cast<uint32_t>(r.magic)) + " differs from " + Hex(magic);
        if (r.version != 1) problems += who + "version " + std::to_string(r.version);
        if (r.host_data != &host_data[k]) problems += who + "host_data is not the host's pointer";
        if (r.instance == nullptr) problems += who + "no instance";
        if (r.reserved1 != 0 || r.reserved2[0] != 0 || r.reserved2[1] != 0 || r.reserved2[2] != 0 ||
            r.reserved2[3] != 0)
            problems += who + "reserved words not zero";
        if (r.dispatcher == nullptr || r.process == nullptr || r.event == nullptr) problems += who + "an entry is null";
        // 44100 is exactly representable as a float, so the exact comparison needs no tolerance.
        if (r.sample_rate != 44100.0f) problems += who + "sample rate " + FloatText(r.sample_rate);
        if (r.block_size != 1024) problems += who + "block size " + std::to_string(r.block_size);
    }
    // Taken before MD_CLOSE is sent, so that host calls made while closing are not counted as
    // calls made by creation.
    const int dsp_calls = g_counting_calls;
    for (ModuleRecord* r : records) {
        // A record without a dispatcher cannot be told to close, and the null entry has already
        // been reported.
        if (r->dispatcher == nullptr) continue;
        const intptr_t answer = r->dispatcher(r, MD_CLOSE, 0, 0, nullptr, 0.0f);
        if (answer != 1) problems += "; MD_CLOSE answers " + std::to_string(answer);
    }
    // Drops what the closing calls above may have added; the count for creating DSP instances is
    // kept in dsp_calls.
    g_counting_calls = 0;
    int gui_count = 0;
    for (int k = 0; k < 2; ++k) {
        void* g = ctx.library->MakeModule()(0, OT_ROLE_GUI, &CountingCallback, &host_data[k]);
        // A module without a panel is acceptable, so null ends the loop without a problem and the
        // passing text says there is no panel side.
        if (g == nullptr) break;
        ++gui_count;
        GuiRecord* r = static_cast<GuiRecord*>(g);
        const std::string who = "; panel record " + std::to_string(k + 1) + ": ";
        if (static_cast<uint32_t>(r->magic) != static_cast<uint32_t>(OT_GUI_MAGIC))
            problems += who + "magic " + Hex(static_cast<uint32_t>(r->magic));
        if (r->version != 1) problems += who + "version " + std::to_string(r->version);
        if (r->host_data != &host_data[k]) problems += who + "host_data is not the host's pointer";
        if (r->instance == nullptr) problems += who + "no instance";
        // Nothing can be sent to this record, so the rest of its tests are skipped and the next
        // panel is tried.
        if (r->dispatcher == nullptr) {
            problems += who + "no dispatcher";
            continue;
        }
        for (int w = 0; w < 5; ++w)
            if (r->reserved[w] != 0) problems += who + "reserved word " + std::to_string(w) + " not zero";
        const intptr_t answer = r->dispatcher(r, GD_CLOSE, 0, 0, nullptr, 0.0f);
        if (answer != 1) problems += "; GD_CLOSE answers " + std::to_string(answer);
    }
    if (dsp_calls + g_counting_calls != 0)
        problems += "; creating instances called the host " + std::to_string(dsp_calls + g_counting_calls) + " times";
    if (!problems.empty()) return Fail(problems.substr(2));
    return Pass("DSP records: magic " + Hex(magic) + " on every instance, version 1, 44100, 1024" +
                (gui_count > 0 ? "; panel records: magic 0x4F54504D, version 1" : "; no panel side"));
}

}  // namespace othost::validate::checks
