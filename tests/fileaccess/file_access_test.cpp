// The file-access layer as the wave reader and the text store use it: reading
// with an explicit file pointer, and whole-file reads and replacements that
// refuse a file held by another opener. Both backends must behave alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "OTFileAccess.h"
#include "ot_test_support.h"

namespace {

using otfile::ReadableFile;
using otfile::WholeFileResult;
using Origin = otfile::ReadableFile::Origin;

using ottest::FileHolder;

std::vector<std::string> FolderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

std::string ReadAt(ReadableFile& file, uint32_t count) {
    std::string bytes(count, '\0');
    uint32_t got = 0;
    EXPECT_TRUE(file.read(&bytes[0], count, &got));
    bytes.resize(got);
    return bytes;
}

TEST(ReadableFile, OpensOnlyAnExistingFile) {
    ottest::TempDir dir;
    ReadableFile file;
    for (const std::string& path : {std::string(), dir.File("missing.wav"), dir.Path().string()}) {
        EXPECT_FALSE(file.open(path.c_str())) << "'" << path << "'";
        EXPECT_FALSE(file.isOpen());
    }
    uint32_t got = 7;
    char byte;
    EXPECT_FALSE(file.read(&byte, 1, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(file.seek(0, Origin::Current), -1);
}

TEST(ReadableFile, ReadsAndMovesTheFilePointer) {
    ottest::TempDir dir;
    const std::string path = dir.File("ten.bin");
    ottest::WriteFile(path, "0123456789");
    ReadableFile file;
    ASSERT_TRUE(file.open(path.c_str()));
    EXPECT_TRUE(file.isOpen());

    EXPECT_EQ(ReadAt(file, 4), "0123");
    EXPECT_EQ(file.seek(0, Origin::Current), 4);
    EXPECT_EQ(file.seek(2, Origin::Begin), 2);
    EXPECT_EQ(ReadAt(file, 3), "234");
    EXPECT_EQ(file.seek(-2, Origin::Current), 3);
    EXPECT_EQ(ReadAt(file, 100), "3456789");  // a short read at the end
    EXPECT_EQ(ReadAt(file, 4), "");            // at the end: success with no bytes

    // Past the end is allowed and reads nothing; before the start is refused.
    EXPECT_EQ(file.seek(25, Origin::Begin), 25);
    EXPECT_EQ(ReadAt(file, 4), "");
    EXPECT_EQ(file.seek(-1, Origin::Begin), -1);

    // Offsets beyond 32 bits neither wrap nor truncate.
    const int64_t distant = (int64_t{5} << 30) + 3;
    EXPECT_EQ(file.seek(distant, Origin::Begin), distant);
    EXPECT_EQ(file.seek(0, Origin::Current), distant);
    EXPECT_EQ(file.seek(-distant + 1, Origin::Current), 1);
    EXPECT_EQ(ReadAt(file, 2), "12");

    file.close();
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.seek(0, Origin::Begin), -1);
}

TEST(ReadableFile, SharesTheFileWithOtherReadersAndWriters) {
    ottest::TempDir dir;
    const std::string path = dir.File("shared.bin");
    ottest::WriteFile(path, "abcdef");
    ReadableFile first, second;
    ASSERT_TRUE(first.open(path.c_str()));
    ASSERT_TRUE(second.open(path.c_str()));
    EXPECT_EQ(ReadAt(first, 2), "ab");
    EXPECT_EQ(ReadAt(second, 3), "abc");  // each has its own file pointer
    {
        std::ofstream writer(path, std::ios::binary | std::ios::app);
        ASSERT_TRUE(writer.is_open());
        writer << "gh";
    }
    EXPECT_EQ(ReadAt(first, 10), "cdefgh");
}

TEST(WholeFile, ReadGivesEveryByte) {
    ottest::TempDir dir;
    std::string large(70000, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
    const std::string cases[] = {std::string(), std::string("a;\r\n"), std::string("x\0y\r\n\xff;", 7), large};
    for (const std::string& bytes : cases) {
        const std::string path = dir.File("whole.txt");
        ottest::WriteFile(path, bytes);
        std::string contents = "left over";
        ASSERT_EQ(otfile::readWholeFile(path.c_str(), &contents), WholeFileResult::Ok) << bytes.size();
        EXPECT_EQ(contents, bytes);
    }
}

TEST(WholeFile, ReadRefusesWhatIsNotAnExistingFile) {
    ottest::TempDir dir;
    for (const std::string& path : {std::string(), dir.File("missing.txt"), dir.Path().string()}) {
        std::string contents = "left over";
        EXPECT_EQ(otfile::readWholeFile(path.c_str(), &contents), WholeFileResult::CannotOpen) << "'" << path << "'";
        EXPECT_EQ(contents, "");
    }
}

TEST(WholeFile, WriteCreatesAndReplacesLeavingNoTemporaryFile) {
    ottest::TempDir dir;
    const std::string path = dir.File("bank.txt");
    const std::string sequence[] = {"first;\r\n", "a much longer second content;\r\n", "3;\r\n", ""};
    for (const std::string& bytes : sequence) {
        ASSERT_TRUE(otfile::writeWholeFile(path.c_str(), bytes.data(), bytes.size())) << bytes;
        EXPECT_EQ(ottest::ReadFile(path), bytes);
        EXPECT_EQ(std::filesystem::file_size(path), bytes.size());
        EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"bank.txt"});
    }
}

TEST(WholeFile, WriteFailsWhereNoFileCanBeReplaced) {
    ottest::TempDir dir;
    const std::string into_missing = (dir.Path() / "no-such-folder" / "bank.txt").string();
    EXPECT_FALSE(otfile::writeWholeFile(into_missing.c_str(), "x", 1));
    EXPECT_FALSE(otfile::writeWholeFile("", "x", 1));

    const std::filesystem::path folder = dir.Path() / "folder";
    std::filesystem::create_directory(folder);
    EXPECT_FALSE(otfile::writeWholeFile(folder.string().c_str(), "x", 1));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"folder"});
}

TEST(WholeFile, HeldFileIsNeitherReadNorReplaced) {
    ottest::TempDir dir;
    const std::string path = dir.File("bank.txt");
    const std::string old_bytes = "old;\r\n";
    ottest::WriteFile(path, old_bytes);

    FileHolder holder(path);
    ASSERT_TRUE(holder.Held());
    std::string contents;
    EXPECT_EQ(otfile::readWholeFile(path.c_str(), &contents), WholeFileResult::CannotOpen);
    EXPECT_FALSE(otfile::writeWholeFile(path.c_str(), "new;\r\n", 6));
    holder.Release();

    EXPECT_EQ(ottest::ReadFile(path), old_bytes);
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"bank.txt"});
    EXPECT_TRUE(otfile::writeWholeFile(path.c_str(), "new;\r\n", 6));
    EXPECT_EQ(ottest::ReadFile(path), "new;\r\n");
}

TEST(FileDeletion, DeletesOnlyAnExistingFile) {
    ottest::TempDir dir;
    const std::string path = dir.File("bank.txt");
    ottest::WriteFile(path, "a;\r\n");
    EXPECT_TRUE(otfile::deleteFile(path.c_str()));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(otfile::deleteFile(path.c_str()));
    EXPECT_FALSE(otfile::deleteFile(""));
}

}  // namespace
