/*
 * Lists the names a shared library exports by parsing its file directly, without loading it.
 * ReadExportTable reads the whole file into memory and ParseExportTable picks the ELF or PE parser
 * from the first bytes. Both parsers fetch their fields through Reader, which refuses any range
 * outside the file, so a damaged file ends in an error text instead of a stray read. On failure
 * the table may already hold a format or some names, so it is meaningful only when the result is
 * true.
 */
#include "export_table.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace othost::validate {

namespace {

// A bounds-checked view of the file's bytes. Every read reports whether the
// bytes it wanted lie inside the file.
class Reader {
public:
    // Keeps a reference, not a copy, so the bytes must outlive the reader.
    Reader(const std::string& bytes, bool big_endian) : m_bytes(bytes), m_big(big_endian) {}

    // Subtracts instead of adding, because offset + size could wrap round. In a file of 100 bytes,
    // offset 10 with size 2^64 - 1 would sum to 9 and seem to fit; here the size is compared with
    // the 90 bytes left.
    bool Has(uint64_t offset, uint64_t size) const {
        return offset <= m_bytes.size() && size <= m_bytes.size() - offset;
    }
    bool U8(uint64_t offset, uint8_t* v) const {
        // On failure *v is left as it was, here and in the other reads, so the callers' zero
        // initial values remain.
        if (!Has(offset, 1)) return false;
        *v = static_cast<uint8_t>(m_bytes[offset]);
        return true;
    }
    bool U16(uint64_t offset, uint16_t* v) const {
        uint64_t x;
        if (!Read(offset, 2, &x)) return false;
        *v = static_cast<uint16_t>(x);
        return true;
    }
    bool U32(uint64_t offset, uint32_t* v) const {
        uint64_t x;
        if (!Read(offset, 4, &x)) return false;
        *v = static_cast<uint32_t>(x);
        return true;
    }
    bool U64(uint64_t offset, uint64_t* v) const { return Read(offset, 8, v); }
    // A zero-terminated text that starts at `offset` and ends before `limit`.
    bool Text(uint64_t offset, uint64_t limit, std::string* text) const {
        // The limit is cut to the file size first, so the search below cannot leave the file even
        // when the caller's limit does.
        if (limit > m_bytes.size()) limit = m_bytes.size();
        if (offset >= limit) return false;
        const char* start = m_bytes.data() + offset;
        const void* nul = std::memchr(start, '\0', static_cast<size_t>(limit - offset));
        // A text that reaches the limit without a zero byte is refused rather than cut off. An
        // empty text, with the zero at offset itself, is accepted.
        if (nul == nullptr) return false;
        text->assign(start, static_cast<const char*>(nul));
        return true;
    }

private:
    bool Read(uint64_t offset, int size, uint64_t* v) const {
        if (!Has(offset, static_cast<uint64_t>(size))) return false;
        uint64_t x = 0;
        for (int i = 0; i < size; ++i) {
            const uint64_t byte = static_cast<uint8_t>(m_bytes[offset + static_cast<uint64_t>(i)]);
            // Builds the number byte by byte, so the byte order of the machine running this does
            // not matter. The bytes 34 12 give 0x1234 when little-endian and 0x3412 when
            // big-endian.
            x |= byte << (8 * (m_big ? size - 1 - i : i));
        }
        *v = x;
        return true;
    }
    const std::string& m_bytes;
    bool m_big;
};

// Always returns false, so a parser can set its message and leave in one statement. A null error
// pointer is allowed.
bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

// ---------------------------------------------------------------- ELF

constexpr uint32_t kShtDynsym = 11;
constexpr uint16_t kShnUndef = 0;
// The bindings that other modules can link against; local symbols are missing here and so are
// skipped.
constexpr uint8_t kStbGlobal = 1, kStbWeak = 2, kStbGnuUnique = 10;
// Hidden and internal symbols have the other two visibility values and do not count as exports.
constexpr uint8_t kStvDefault = 0, kStvProtected = 3;

bool ParseElf(const std::string& bytes, ExportTable* table, std::string* error) {
    // This also covers the direct reads of bytes 4 and 5 below, which do not go through Reader.
    if (bytes.size() < 16) return Fail(error, "ELF header cut short");
    const uint8_t cls = static_cast<uint8_t>(bytes[4]);
    const uint8_t data = static_cast<uint8_t>(bytes[5]);
    if (cls != 1 && cls != 2) return Fail(error, "unknown ELF class");
    if (data != 1 && data != 2) return Fail(error, "unknown ELF byte order");
    const bool wide = cls == 2;
    const Reader r(bytes, data == 2);
    table->format = wide ? "ELF64" : "ELF32";

    uint64_t shoff = 0;
    uint16_t shentsize = 0, shnum = 0;
    if (wide) {
        if (!r.U64(0x28, &shoff) || !r.U16(0x3A, &shentsize) || !r.U16(0x3C, &shnum))
            return Fail(error, "ELF header cut short");
    } else {
        uint32_t off32 = 0;
        if (!r.U32(0x20, &off32) || !r.U16(0x2E, &shentsize) || !r.U16(0x30, &shnum))
            return Fail(error, "ELF header cut short");
        shoff = off32;
    }
    // Entries may be larger than this, since the walk steps by the size the file declares. Smaller
    // ones would make the field reads run into the next entry.
    const uint64_t min_shentsize = wide ? 64 : 40;
    if (shnum == 0 || shoff == 0) return Fail(error, "no section headers");
    if (shentsize < min_shentsize) return Fail(error, "section header entries too small");
    // Widened before multiplying: two 16-bit values can give almost 2^32, which does not fit an
    // int.
    if (!r.Has(shoff, static_cast<uint64_t>(shentsize) * shnum)) return Fail(error, "section headers outside the file");

    // Section i: type, file offset, size, link, entry size.
    auto section = [&](uint32_t i, uint32_t* type, uint64_t* offset, uint64_t* size, uint32_t* link,
                       uint64_t* entsize) {
        const uint64_t h = shoff + static_cast<uint64_t>(i) * shentsize;
        if (wide) {
            return r.U32(h + 4, type) && r.U64(h + 0x18, offset) && r.U64(h + 0x20, size) && r.U32(h + 0x28, link) &&
                   r.U64(h + 0x38, entsize);
        }
        // The 32-bit fields are read into narrow variables and widened afterwards, so the caller
        // can treat both classes alike.
        uint32_t o = 0, s = 0, e = 0;
        const bool ok = r.U32(h + 4, type) && r.U32(h + 0x10, &o) && r.U32(h + 0x14, &s) && r.U32(h + 0x18, link) &&
                        r.U32(h + 0x24, &e);
        *offset = o;
        *size = s;
        *entsize = e;
        return ok;
    };

    bool found = false;
    for (uint32_t i = 0; i < shnum; ++i) {
        uint32_t type = 0, link = 0;
        uint64_t offset = 0, size = 0, entsize = 0;
        if (!section(i, &type, &offset, &size, &link, &entsize)) return Fail(error, "section header cut short");
        if (type != kShtDynsym) continue;
        found = true;
        const uint64_t min_entsize = wide ? 24 : 16;
        // Also keeps out an entry size of 0, by which the size is divided below.
        if (entsize < min_entsize) return Fail(error, ".dynsym entries too small");
        if (!r.Has(offset, size)) return Fail(error, ".dynsym outside the file");
        // The section's link field is the index of the string table that holds its names, so it
        // has to be a valid section number.
        if (link >= shnum) return Fail(error, ".dynsym names a string table that does not exist");
        uint32_t str_type = 0, str_link = 0;
        uint64_t str_offset = 0, str_size = 0, str_entsize = 0;
        if (!section(link, &str_type, &str_offset, &str_size, &str_link, &str_entsize))
            return Fail(error, "string table header cut short");
        if (!r.Has(str_offset, str_size)) return Fail(error, "string table outside the file");
        // A partial entry at the end is dropped: 250 bytes at 24 each give 10 entries, of which 1
        // to 9 are read.
        const uint64_t count = size / entsize;
        for (uint64_t k = 1; k < count; ++k) {  // entry 0 is the null symbol
            const uint64_t e = offset + k * entsize;
            uint32_t name = 0;
            uint8_t info = 0, other = 0;
            uint16_t shndx = 0;
            // Both classes hold the same fields in a different order: in the 64-bit form info,
            // other and section index follow the name directly, in the 32-bit form they come after
            // value and size.
            const bool ok =
                wide ? r.U32(e, &name) && r.U8(e + 4, &info) && r.U8(e + 5, &other) && r.U16(e + 6, &shndx)
                     : r.U32(e, &name) && r.U8(e + 12, &info) && r.U8(e + 13, &other) && r.U16(e + 14, &shndx);
            if (!ok) return Fail(error, "symbol cut short");
            // The binding is in the upper four bits and the symbol type in the lower: 0x12 is a
            // global function.
            const uint8_t bind = info >> 4;
            const uint8_t visibility = other & 3;
            // An undefined symbol is one the library imports from elsewhere.
            if (shndx == kShnUndef) continue;
            if (bind != kStbGlobal && bind != kStbWeak && bind != kStbGnuUnique) continue;
            if (visibility != kStvDefault && visibility != kStvProtected) continue;
            std::string text;
            // The search ends with the string table, so a name without its zero byte cannot run on
            // into the next section.
            if (name >= str_size || !r.Text(str_offset + name, str_offset + str_size, &text))
                return Fail(error, "symbol name outside the string table");
            table->names.push_back(text);
        }
    }
    // Tests for the section, not for names: a library that has the section but exports nothing
    // succeeds with an empty list.
    if (!found) return Fail(error, "no .dynsym section");
    return true;
}

// ---------------------------------------------------------------- PE

struct PeSection {
    uint32_t virtual_address, virtual_size, raw_offset, raw_size;
};

// File offset of `size` bytes at relative virtual address `rva`, when they lie
// inside one section's file data.
bool RvaToOffset(const std::vector<PeSection>& sections, uint32_t rva, uint32_t size, uint64_t* offset) {
    for (const PeSection& s : sections) {
        // Only bytes that are both in the file and part of the section count, so the smaller size
        // is used; a virtual size of 0 means the raw size applies. With address 0x1000, virtual
        // size 0x300, raw size 0x200 and raw offset 0x400, rva 0x1180 lies 0x180 into the section
        // and maps to 0x580.
        const uint64_t extent = s.raw_size < s.virtual_size || s.virtual_size == 0 ? s.raw_size : s.virtual_size;
        if (rva < s.virtual_address) continue;
        const uint64_t into = static_cast<uint64_t>(rva) - s.virtual_address;
        // The whole range must fit in one section. In the same example 0x80 bytes are left at
        // 0x1180, so a size of 0x100 is refused there and the next section is tried.
        if (into > extent || size > extent - into) continue;
        *offset = static_cast<uint64_t>(s.raw_offset) + into;
        return true;
    }
    return false;
}

bool ParsePe(const std::string& bytes, ExportTable* table, std::string* error) {
    const Reader r(bytes, false);
    uint32_t pe = 0, signature = 0;
    if (!r.U32(0x3C, &pe)) return Fail(error, "DOS header cut short");
    // The letters P and E and two zero bytes, read as a little-endian number.
    if (!r.U32(pe, &signature) || signature != 0x00004550u) return Fail(error, "no PE signature");
    const uint64_t coff = static_cast<uint64_t>(pe) + 4;
    uint16_t section_count = 0, optional_size = 0, magic = 0;
    if (!r.U16(coff + 2, &section_count) || !r.U16(coff + 16, &optional_size))
        return Fail(error, "COFF header cut short");
    const uint64_t optional = coff + 20;
    if (!r.U16(optional, &magic)) return Fail(error, "optional header cut short");
    // Where the data directories start within the optional header. It differs because some fields
    // are wider in PE32+, and the directory count stands in the four bytes just before.
    uint64_t directories = 0;
    if (magic == 0x10B) {
        table->format = "PE32";
        directories = 96;
    } else if (magic == 0x20B) {
        table->format = "PE32+";
        directories = 112;
    } else {
        return Fail(error, "unknown optional header");
    }
    uint32_t directory_count = 0;
    if (optional_size < directories || !r.U32(optional + directories - 4, &directory_count))
        return Fail(error, "optional header cut short");
    // The export directory is the first entry and takes 8 bytes, an address and a size.
    if (directory_count == 0 || optional_size < directories + 8) {
        return true;  // no export directory: nothing is exported
    }
    uint32_t export_rva = 0, export_size = 0;
    if (!r.U32(optional + directories, &export_rva) || !r.U32(optional + directories + 4, &export_size))
        return Fail(error, "data directory cut short");

    std::vector<PeSection> sections;
    // The section table follows the optional header at the size the file declares, not at a fixed
    // distance.
    const uint64_t headers = optional + optional_size;
    // Covers every entry at once, which is why the results of the reads in the loop are not looked
    // at.
    if (!r.Has(headers, static_cast<uint64_t>(section_count) * 40)) return Fail(error, "section table cut short");
    for (uint16_t i = 0; i < section_count; ++i) {
        const uint64_t h = headers + static_cast<uint64_t>(i) * 40;
        PeSection s{};
        r.U32(h + 8, &s.virtual_size);
        r.U32(h + 12, &s.virtual_address);
        r.U32(h + 16, &s.raw_size);
        r.U32(h + 20, &s.raw_offset);
        // Checked for each section here, so that an offset RvaToOffset returns later lies inside
        // the file.
        if (!r.Has(s.raw_offset, s.raw_size)) return Fail(error, "section data outside the file");
        sections.push_back(s);
    }
    if (export_rva == 0 || export_size == 0) return true;

    uint64_t dir = 0;
    if (!RvaToOffset(sections, export_rva, 40, &dir)) return Fail(error, "export directory outside the file");
    uint32_t function_count = 0, name_count = 0, functions_rva = 0, names_rva = 0;
    if (!r.U32(dir + 20, &function_count) || !r.U32(dir + 24, &name_count) || !r.U32(dir + 28, &functions_rva) ||
        !r.U32(dir + 32, &names_rva))
        return Fail(error, "export directory cut short");
    if (name_count > function_count) return Fail(error, "more export names than exports");
    // Keeps function_count * 4 from wrapping in 32 bits: a count of 0x40000001 would turn into 4
    // bytes, but passes only if the file is larger than 4 GiB. The line above puts name_count
    // under the same bound.
    if (function_count > bytes.size() / 4) return Fail(error, "export count larger than the file");
    // Exports whose address slot is filled; gaps in the ordinal range are not exports.
    uint64_t functions = 0;
    if (function_count > 0 && !RvaToOffset(sections, functions_rva, function_count * 4, &functions))
        return Fail(error, "export address table outside the file");
    uint32_t filled = 0;
    for (uint32_t i = 0; i < function_count; ++i) {
        uint32_t address = 0;
        r.U32(functions + static_cast<uint64_t>(i) * 4, &address);
        if (address != 0) ++filled;
    }
    uint64_t names = 0;
    if (name_count > 0 && !RvaToOffset(sections, names_rva, name_count * 4, &names))
        return Fail(error, "export name table outside the file");
    for (uint32_t i = 0; i < name_count; ++i) {
        uint32_t name_rva = 0;
        uint64_t name = 0;
        // The length of a name is not known yet, so only its first byte is mapped; Text then looks
        // for the end, up to the end of the file.
        if (!r.U32(names + static_cast<uint64_t>(i) * 4, &name_rva) || !RvaToOffset(sections, name_rva, 1, &name))
            return Fail(error, "export name outside the file");
        std::string text;
        if (!r.Text(name, bytes.size(), &text)) return Fail(error, "export name not terminated");
        table->names.push_back(text);
    }
    // Filled slots beyond the number of names are exports reachable by ordinal only: 5 filled and
    // 3 names give 1 + 1 = 2. Several names may share one slot, so the names can outnumber the
    // slots; the test then gives 0 instead of an unsigned wrap.
    table->unnamed = filled > name_count ? static_cast<int>(filled - name_count) : 0;
    return true;
}

}  // namespace

bool ParseExportTable(const std::string& bytes, ExportTable* table, std::string* error) {
    *table = ExportTable{};
    // The literal is split because E and F are hex digits too and would otherwise be read as part
    // of the \x7F escape. The size test comes first, so a very short file is not read past its
    // end.
    if (bytes.size() >= 4 && std::memcmp(bytes.data(),
                                         "\x7F"
                                         "ELF",
                                         4) == 0)
        return ParseElf(bytes, table, error);
    if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return ParsePe(bytes, table, error);
    return Fail(error, "neither an ELF nor a PE image");
}

bool ReadExportTable(const std::string& path, ExportTable* table, std::string* error) {
    // Binary mode, because text mode on Windows would translate line ends and shift every offset
    // after them.
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(error, "cannot read the file");
    std::ostringstream content;
    // An empty file gives an empty text here, which ParseExportTable then refuses as neither
    // format.
    content << in.rdbuf();
    return ParseExportTable(content.str(), table, error);
}

}  // namespace othost::validate
