// The export-table reader: a real module file, a PE image made here, and
// damaged copies of both, which must be refused without reading out of bounds.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "export_table.h"
#include "ot_test_support.h"

namespace {

using othost::validate::ExportTable;
using othost::validate::ParseExportTable;

void Put(std::string* image, size_t offset, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        (*image)[offset + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A PE32 image with one section holding an export directory of `names` (each
// with a function address), plus `ordinal_only` exports without a name.
std::string MakePe(const std::vector<std::string>& names, uint32_t ordinal_only = 0) {
    const uint32_t kSectionRva = 0x1000, kRaw = 0x200;
    std::string image(0x200, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    Put(&image, 0x3C, 0x40, 4);
    image.replace(0x40, 4, std::string("PE\0\0", 4));
    Put(&image, 0x44, 0x14C, 2);    // i386
    Put(&image, 0x46, 1, 2);        // one section
    Put(&image, 0x54, 224, 2);      // optional header size
    Put(&image, 0x58, 0x10B, 2);    // PE32
    Put(&image, 0x58 + 92, 16, 4);  // data directories
    // The export directory and its tables, laid out from the section start.
    const uint32_t count = static_cast<uint32_t>(names.size());
    const uint32_t functions = count + ordinal_only;
    const uint32_t dir = 0, fn_table = 40, name_table = fn_table + 4 * functions, ordinals = name_table + 4 * count;
    uint32_t strings = ordinals + 2 * count;
    std::string section(strings, '\0');
    Put(&section, dir + 20, functions, 4);
    Put(&section, dir + 24, count, 4);
    Put(&section, dir + 28, kSectionRva + fn_table, 4);
    Put(&section, dir + 32, kSectionRva + name_table, 4);
    Put(&section, dir + 36, kSectionRva + ordinals, 4);
    for (uint32_t i = 0; i < functions; ++i) Put(&section, fn_table + 4 * i, 0x2000 + 16 * i, 4);
    for (uint32_t i = 0; i < count; ++i) {
        Put(&section, name_table + 4 * i, kSectionRva + static_cast<uint32_t>(section.size()), 4);
        Put(&section, ordinals + 2 * i, i, 2);
        section += names[i];
        section += '\0';
    }
    Put(&image, 0x58 + 96, kSectionRva, 4);
    Put(&image, 0x58 + 100, static_cast<uint32_t>(section.size()), 4);
    const size_t header = 0x58 + 224;
    image.replace(header, 6, ".edata");
    Put(&image, header + 8, static_cast<uint32_t>(section.size()), 4);
    Put(&image, header + 12, kSectionRva, 4);
    Put(&image, header + 16, static_cast<uint32_t>(section.size()), 4);
    Put(&image, header + 20, kRaw, 4);
    return image + section;
}

TEST(ExportTable, ReadsTheNamesOfAPeImage) {
    ExportTable table;
    std::string error;
    ASSERT_TRUE(ParseExportTable(MakePe({"getModuleProperties", "makeModule", "extra"}, 2), &table, &error)) << error;
    EXPECT_EQ(table.format, "PE32");
    EXPECT_EQ(table.names, (std::vector<std::string>{"getModuleProperties", "makeModule", "extra"}));
    EXPECT_EQ(table.unnamed, 2);
}

TEST(ExportTable, ReadsTheDefinedSymbolsOfABuiltModule) {
    ExportTable table;
    std::string error;
    ASSERT_TRUE(
        othost::validate::ReadExportTable(ottest::TestPluginPath("broken/validate_extra_export"), &table, &error))
        << error;
    std::sort(table.names.begin(), table.names.end());
    EXPECT_EQ(table.names, (std::vector<std::string>{"fixtureExtraEntry", "getModuleProperties", "makeModule"}));
}

// Every cut-short copy is refused or read; none is read past its end (the
// sanitizer build would stop here), and random damage is survived too.
TEST(ExportTable, SurvivesTruncatedAndDamagedImages) {
    const std::string module = ottest::ReadFile(ottest::TestPluginPath("validate_good"));
    ASSERT_FALSE(module.empty());
    const std::string pe = MakePe({"getModuleProperties", "makeModule"});
    std::mt19937 rng(3);
    for (const std::string* image : {&module, &pe}) {
        for (size_t cut = 0; cut < image->size(); cut += 1 + cut / 16) {
            ExportTable table;
            std::string error;
            ParseExportTable(image->substr(0, cut), &table, &error);
        }
        for (int k = 0; k < 2000; ++k) {
            std::string damaged = *image;
            for (int n = 0; n < 8; ++n) damaged[rng() % damaged.size()] = static_cast<char>(rng());
            ExportTable table;
            std::string error;
            ParseExportTable(damaged, &table, &error);
        }
    }
    ExportTable table;
    std::string error;
    EXPECT_FALSE(ParseExportTable(pe.substr(0, 0x100), &table, &error));
    EXPECT_FALSE(ParseExportTable("plain text", &table, &error));
    EXPECT_EQ(error, "neither an ELF nor a PE image");
}

}  // namespace
