// Reads the names a module library file exports, from the file itself: the
// defined global symbols of an ELF .dynsym (32- and 64-bit, either byte
// order) or the export directory of a PE image (PE32 and PE32+). Every offset
// and size read from the file is checked against the file before it is used.
#ifndef OTHOST_VALIDATE_EXPORT_TABLE_H
#define OTHOST_VALIDATE_EXPORT_TABLE_H

#include <string>
#include <vector>

namespace othost::validate {

struct ExportTable {
    std::string format;              // "ELF32", "ELF64", "PE32", "PE32+"
    std::vector<std::string> names;  // exported names, in table order
    int unnamed = 0;                 // PE exports by ordinal only
};

// Parses an image held in memory. False with a reason when it is not a
// readable ELF or PE image.
bool ParseExportTable(const std::string& bytes, ExportTable* table, std::string* error);
// Reads the file and parses it.
bool ReadExportTable(const std::string& path, ExportTable* table, std::string* error);

}  // namespace othost::validate

#endif  // OTHOST_VALIDATE_EXPORT_TABLE_H
