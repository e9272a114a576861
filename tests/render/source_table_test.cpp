// The table of source kinds against the README's table of them, which users
// read: the same kinds in the same order, each with the same keys and
// defaults, and the same kinds that do not stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "render/patch.h"
#include "render/sources.h"

namespace {

using othost::render::SourceEntry;
using othost::render::SourceKey;
using othost::render::SourceKindInfo;
using othost::render::SourceKinds;

struct ReadmeKey {
    std::string name;
    std::string default_text;  // what the parentheses after it say; empty: none
};

struct ReadmeKind {
    std::string name;
    std::vector<ReadmeKey> keys;
};

// The README's "Sources" section: its table rows and the line that names
// the kinds that do not stream.
struct ReadmeSources {
    std::vector<ReadmeKind> kinds;
    std::set<std::string> not_streaming;
};

ReadmeSources ReadReadme() {
    std::ifstream in(OT_README);
    EXPECT_TRUE(in) << OT_README;
    ReadmeSources out;
    const std::regex row(R"(^\| `(\w+)` \| ([^|]*) \|)");
    const std::regex key(R"(`(\w+)`(?: \(([^)]*)\))?)");
    const std::regex named(R"(`(\w+)`)");
    std::string line;
    bool section = false;
    while (std::getline(in, line)) {
        if (line.rfind("#### ", 0) == 0) section = line == "#### Sources";
        if (!section) continue;
        std::smatch m;
        if (std::regex_search(line, m, row)) {
            ReadmeKind kind{m[1], {}};
            const std::string keys = m[2];
            for (auto it = std::sregex_iterator(keys.begin(), keys.end(), key); it != std::sregex_iterator(); ++it)
                kind.keys.push_back({(*it)[1], (*it)[2]});
            out.kinds.push_back(kind);
        } else if (line.rfind("Every source but ", 0) == 0) {
            for (auto it = std::sregex_iterator(line.begin(), line.end(), named); it != std::sregex_iterator(); ++it)
                out.not_streaming.insert((*it)[1]);
        }
    }
    return out;
}

// A key's default, the value of its field in a fresh SourceEntry, as text.
std::string DefaultOf(const SourceKey& key) {
    const SourceEntry fresh;
    std::ostringstream text;
    std::visit(
        [&](auto field) {
            if constexpr (std::is_same_v<decltype(fresh.*field), const bool&>)
                text << (fresh.*field ? "true" : "false");
            else
                text << fresh.*field;
        },
        key.field);
    return text.str();
}

// Where the README gives a default ("1", "0.5", "0 s", "0, in cycles"), its
// number or true/false; a default in words ("the duration") is left out.
bool ReadmeDefault(const std::string& text, std::string* value) {
    if (text.rfind("true", 0) == 0 || text.rfind("false", 0) == 0) {
        *value = text.substr(0, text.find_first_of(" ,"));
        return true;
    }
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return false;
    std::ostringstream out;
    out << number;
    *value = out.str();
    return true;
}

TEST(SourceTable, MatchesTheReadme) {
    const ReadmeSources readme = ReadReadme();
    ASSERT_EQ(readme.kinds.size(), SourceKinds().size());
    std::set<std::string> not_streaming;
    for (size_t i = 0; i < readme.kinds.size(); ++i) {
        const ReadmeKind& written = readme.kinds[i];
        const SourceKindInfo& kind = SourceKinds()[i];
        EXPECT_EQ(written.name, kind.name);
        ASSERT_EQ(written.keys.size(), kind.keys.size()) << kind.name;
        for (size_t k = 0; k < kind.keys.size(); ++k) {
            EXPECT_EQ(written.keys[k].name, kind.keys[k].name) << kind.name;
            std::string value;
            if (ReadmeDefault(written.keys[k].default_text, &value)) {
                EXPECT_EQ(value, DefaultOf(kind.keys[k])) << kind.name << "." << kind.keys[k].name;
            }
        }
        if (!kind.streams) not_streaming.insert(kind.name);
    }
    EXPECT_EQ(readme.not_streaming, not_streaming);
}

// Each entry is the one its kind and its name lead to, and a patch that
// names it (with the keys it needs) reads as that kind.
TEST(SourceTable, EachKindLeadsToItsEntry) {
    for (const SourceKindInfo& kind : SourceKinds()) {
        EXPECT_EQ(&othost::render::SourceKindOf(kind.kind), &kind) << kind.name;
        EXPECT_EQ(othost::render::FindSourceKind(kind.name), &kind) << kind.name;
        std::string source = std::string(R"({ "source": ")") + kind.name + "\"";
        for (const SourceKey& key : kind.keys)
            if (key.needed) source += std::string(", \"") + key.name + "\": \"x\"";
        othost::render::Patch patch;
        othost::render::PatchError error;
        const std::string text = R"({ "modules": { "s": )" + source + " } } }";
        ASSERT_TRUE(othost::render::ParsePatch(text, "p.json", ".", &patch, &error)) << error.Text();
        EXPECT_EQ(patch.modules.at(0).source.kind, kind.kind) << kind.name;
    }
}

}  // namespace
