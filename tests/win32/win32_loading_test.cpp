// Loading module DLLs by Windows paths (under Wine the Unix root is drive Z:),
// the loader's failure reasons, and scratch folders in the Windows temp folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "ot_test_support.h"

namespace {

TEST(Win32Loading, LoadsByBackslashAndForwardSlashPaths) {
    std::string backslashed = ottest::TestPluginPath("fixture");
    ASSERT_EQ(backslashed.find('/'), std::string::npos) << backslashed;
    std::string forward = backslashed;
    std::replace(forward.begin(), forward.end(), '\\', '/');

    for (const std::string& path : {backslashed, forward}) {
        std::string error;
        auto library = othost::Library::Load(path, &error);
        ASSERT_NE(library, nullptr) << path << ": " << error;
        EXPECT_EQ(library->Stem(), "fixture");
        othost::Identity identity;
        EXPECT_TRUE(library->ReadIdentity(&identity));
        EXPECT_FALSE(identity.name.empty());
        EXPECT_NE(library->Symbol(OT_MAKE_MODULE_NAME), nullptr);
        EXPECT_EQ(library->Symbol("_makeModule"), nullptr);  // undecorated names only
        EXPECT_EQ(library->Symbol("no_such_export"), nullptr);
    }
}

TEST(Win32Loading, ReportsWhyALibraryCannotBeUsed) {
    std::string error;
    EXPECT_EQ(othost::Library::Load(ottest::TestPluginPath("no_such_module"), &error), nullptr);
    EXPECT_EQ(error, "no such file");

    // A file that is there but is no DLL.
    ottest::TempDir dir;
    ottest::WriteFile(dir.File("text.dll"), "not a library");
    error.clear();
    EXPECT_EQ(othost::Library::Load(dir.File("text.dll"), &error), nullptr);
    EXPECT_EQ(error.rfind("cannot load library", 0), 0u) << error;

    // A name alone is a file in the current folder, never one on the system's search path.
    error.clear();
    EXPECT_EQ(othost::Library::Load("kernel32.dll", &error), nullptr);
    EXPECT_EQ(error, "no such file");

    // A Windows system DLL, named by its full path, loads but is no module.
    char system[MAX_PATH];
    const UINT length = GetSystemDirectoryA(system, MAX_PATH);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<UINT>(MAX_PATH));
    error.clear();
    EXPECT_EQ(othost::Library::Load(std::string(system) + "\\kernel32.dll", &error), nullptr);
    EXPECT_EQ(error, "does not export getModuleProperties");
}

TEST(Win32Loading, ScratchFoldersLiveInTheWindowsTempFolder) {
    std::filesystem::path kept;
    {
        ottest::TempDir dir;
        kept = dir.Path();
        EXPECT_TRUE(std::filesystem::is_directory(kept)) << kept;
        const std::string file = dir.File("probe.bin");
        ottest::WriteFile(file, std::string("a\0b\r\n", 5));
        EXPECT_EQ(ottest::ReadFile(file), std::string("a\0b\r\n", 5));
        // The same file by the Windows call that the modules use.
        HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
