// `othost render` (and `othost info`) as a user or a script runs them: exit
// codes, messages, the report, the command-line overrides, the output file
// and what is left behind when a render is stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "ot_test_support.h"
#include "render/wav.h"

namespace {

namespace fs = std::filesystem;

// Runs the built othost binary as a child process through a shell and judges it from outside: exit
// code, captured output and the files it leaves. A test writes a patch into its temporary folder,
// calls Render or Othost for a Result, then reads the recording back or lists the folder with
// OtherFiles. Patches are named .json so that OtherFiles skips them and an empty list means
// nothing was left. The test of stopped renders takes another path, because Othost blocks until
// the command ends: Start forks, WaitForPart polls for the temporary recording, and the test
// itself sends the signal and reaps the child.
struct Result {
    // -1 when the shell that ran the command did not exit normally.
    int exit_code;
    std::string out, err;
};

class RenderCli : public ::testing::Test {
protected:
    // Runs `othost ARGS` (already quoted) in the temporary folder; `tail` is
    // shell text after the command (a pipe), before the redirections.
    Result Othost(const std::string& args, const std::string& tail = "") {
        const std::string command =
            "cd '" + dir.Path().string() + "' && '" + OTHOST_BINARY + "' " + args + tail + " >stdout.txt 2>stderr.txt";
        const int status = std::system(command.c_str());
        Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ottest::ReadFile(dir.File("stdout.txt")),
                 ottest::ReadFile(dir.File("stderr.txt"))};
        fs::remove(dir.File("stdout.txt"));
        fs::remove(dir.File("stderr.txt"));
        return r;
    }
    // `othost render ARGS` with the built deliverables.
    Result Render(const std::string& args, const std::string& tail = "") {
        return Othost("render " + args + " --plugins '" + PluginDir() + "'", tail);
    }
    static std::string PluginDir() { return fs::path(ottest::PluginPath("resonator")).parent_path().string(); }
    // The names in the folder, apart from the patch files.
    std::vector<std::string> OtherFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            if (entry.path().extension() != ".json") names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Starts `othost render ARGS` in the folder without waiting; answers its pid.
    pid_t Start(const std::string& args) {
        const std::string command = "exec '" + std::string(OTHOST_BINARY) + "' render " + args + " --plugins '" +
                                    PluginDir() + "' >/dev/null 2>&1";
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.Path().c_str()) != 0) _exit(127);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
    // Runs `othost render ARGS` for each entry at once, in the folder, with
    // `env` before the command (VAR=value ...); answers each one's result.
    std::vector<Result> RenderTogether(const std::vector<std::string>& args, const std::string& env = "") {
        std::vector<pid_t> pids;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string log = "run" + std::to_string(i);
            const std::string command = "exec env " + env + " '" + std::string(OTHOST_BINARY) + "' render " + args[i] +
                                        " --plugins '" + PluginDir() + "' >" + log + ".out 2>" + log + ".err";
            const pid_t pid = fork();
            if (pid == 0) {
                if (chdir(dir.Path().c_str()) != 0) _exit(127);
                execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            pids.push_back(pid);
        }
        std::vector<Result> results;
        for (size_t i = 0; i < pids.size(); ++i) {
            int status = 0;
            waitpid(pids[i], &status, 0);
            const std::string log = dir.File("run" + std::to_string(i));
            results.push_back({WIFEXITED(status) ? WEXITSTATUS(status) : -1, ottest::ReadFile(log + ".out"),
                               ottest::ReadFile(log + ".err")});
            fs::remove(log + ".out");
            fs::remove(log + ".err");
        }
        return results;
    }
    // Waits until a temporary recording appears in the folder.
    bool WaitForPart() const {
        for (int i = 0; i < 500; ++i) {
            for (const auto& entry : fs::directory_iterator(dir.Path()))
                if (entry.path().filename().string().find(".othost-part-") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ottest::TempDir dir;
};

// 0.5 s at 8000 Hz is 4000 frames. The constant 10 V input and fixed Pitch give a steady filter
// output of 2.5 V, which the tests check both as a watched value and as a sample in the file.
const char* const kGoodPatch = R"({ "duration": 0.5, "sample_rate": 8000,
  "modules": { "one": { "source": "constant", "volts": 10 },
               "filter": { "plugin": "resonator", "set": { "Pitch": 5, "Resonance": 0 } },
               "level": { "plugin": "levelgrab" } },
  "connect": [["one", "filter.Input"], ["filter.Output", "level.Signal In"]],
  "record": { "file": "out.wav", "channels": ["filter.Output"], "format": "pcm16" },
  "watch": ["level.Value"] })";

// Float samples, a sweep and noise: a file whose bytes depend on every sample.
std::string FloatPatch(const std::string& file, double seconds = 0.25, int seed = 1) {
    // std::to_string writes a plain decimal such as 0.250000, which is valid JSON. `file` goes in
    // unescaped, so it must hold no quote or backslash. The default 0.25 s at 16000 Hz is 4000
    // frames of two channels.
    return R"({ "duration": )" + std::to_string(seconds) + R"(, "sample_rate": 16000,
  "modules": { "noise": { "source": "noise", "seed": )" +
           std::to_string(seed) + R"( },
               "sweep": { "source": "ramp", "from": 0, "to": 8 },
               "filter": { "plugin": "resonator", "set": { "Resonance": 6 } } },
  "connect": [["noise", "filter.Input"], ["sweep", "filter.Pitch"]],
  "record": { "file": ")" +
           file + R"(", "channels": ["filter.Output", "sweep.Output"] } })";
}

TEST_F(RenderCli, RendersAndReports) {
    ottest::WriteFile(dir.File("patch.json"), kGoodPatch);
    const Result r = Render("patch.json");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("rendered 4000 frames"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("realtime"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("filter  resonator"), std::string::npos) << r.out;
    // Watched values are in volts, while the recording below holds the same level as 0.25: 10 V is
    // full scale, 1.0, in the file.
    EXPECT_NE(r.out.find("level.Value = 2.5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wrote"), std::string::npos) << r.out;
    othost::render::WavData wav;
    std::string why;
    ASSERT_TRUE(othost::render::ReadWav(dir.File("out.wav"), &wav, &why)) << why;
    EXPECT_EQ(wav.frames, 4000);
    EXPECT_EQ(wav.sample_rate, 8000.0);
    // The tolerance is one step of 16-bit PCM, the format this patch asks for.
    EXPECT_NEAR(wav.channels[0][0], 0.25, 1.0 / 32768);
    EXPECT_EQ(OtherFiles(), std::vector<std::string>{"out.wav"});  // no temporary file left
    // The room set aside for the recording and not used was given back.
    struct stat st {};
    ASSERT_EQ(stat(dir.File("out.wav").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. The right side rounds the file size up to whole
    // 4096-byte pages: 4000 samples of 2 bytes plus a small header come to just over 8000 bytes,
    // so at most 8192 may stay allocated. Room reserved beyond that would fail here.
    EXPECT_LE(static_cast<int64_t>(st.st_blocks) * 512, (static_cast<int64_t>(st.st_size) + 4095) / 4096 * 4096);
}

// A disk without room for the whole recording fails the render before any
// block is rendered, naming the file, and leaves nothing behind. A small
// in-memory file system in a private mount namespace stands in for the disk.
TEST_F(RenderCli, ADiskWithoutRoomFailsBeforeTheRender) {
    // An unprivileged user gets a private mount namespace only where the system allows user
    // namespaces, so a trial run decides whether the test can work at all.
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no private mount namespace here";
    fs::create_directories(dir.File("small"));
    // 2 s of two float channels at 16000 Hz: 256,000 bytes, against 64 KiB of room.
    ottest::WriteFile(dir.File("patch.json"), FloatPatch("small/out.wav", 2.0));
    // The mount is visible only inside the namespace and goes away with it, so the listing of
    // `small` has to be taken by the same inner shell. `code` keeps the render's status, which
    // `ls` would otherwise overwrite. The captures go to the outer folder, where the full disk
    // cannot affect them. The inner script is in single quotes, hence the double quotes round the
    // paths.
    const std::string command = "cd '" + dir.Path().string() +
                                "' && unshare -rm sh -c 'mount -t tmpfs -o size=64k none small && \"" + OTHOST_BINARY +
                                "\" render patch.json --plugins \"" + PluginDir() +
                                "\" >stdout.txt 2>stderr.txt; code=$?; ls -A small >left.txt; exit $code'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);  // a render that failed
    const std::string err = ottest::ReadFile(dir.File("stderr.txt"));
    EXPECT_EQ(err.rfind("othost render: not enough room on the disk for \"", 0), 0u) << err;
    // 260096 is the 256000 bytes of samples plus 4096.
    EXPECT_NE(err.find("small/out.wav\" (260096 bytes)"), std::string::npos) << err;  // with room for the header
    EXPECT_EQ(ottest::ReadFile(dir.File("stdout.txt")).find("rendered"), std::string::npos);  // no block was rendered
    // `ls -A` also lists names that start with a dot, so a hidden temporary file would show up.
    EXPECT_EQ(ottest::ReadFile(dir.File("left.txt")), "");
}

TEST_F(RenderCli, CommandLineReplacesThePatchSettings) {
    ottest::WriteFile(dir.File("patch.json"), kGoodPatch);
    // 0.25 s at 16000 Hz is 4000 frames, the same count as the patch's own 0.5 s at 8000 Hz. Had
    // just one of the two overrides worked, the count would be 2000 or 8000; the sample rate check
    // rules out that neither did.
    const Result r = Render("patch.json -o other.wav --seconds 0.25 --rate 16000 --block 100 --quiet");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("rendered"), std::string::npos);  // --quiet: no report
    othost::render::WavData wav;
    std::string why;
    ASSERT_TRUE(othost::render::ReadWav(dir.File("other.wav"), &wav, &why)) << why;
    EXPECT_EQ(wav.frames, 4000);
    EXPECT_EQ(wav.sample_rate, 16000.0);
    // -o replaces the patch's record.file instead of adding a second output.
    EXPECT_FALSE(fs::exists(dir.File("out.wav")));
}

// Every failure: its exit code, one line that starts with the program's
// name and names the file, flag or place at fault, and no file written.
TEST_F(RenderCli, FailuresHaveTheirExitCodeAndOneMessage) {
    ottest::WriteFile(dir.File("good.json"), kGoodPatch);
    struct Case {
        const char* patch;  // written to patch.json; null: the command alone
        const char* args;
        int exit_code;
        const char* message;
    };
    const Case cases[] = {
        {R"({ "modules": { "filter": { "plugin": "resonator", "set": { "Pich": 3 } } },
              "record": { "file": "out.wav", "channels": ["filter.Output"] } })",
         "patch.json", 3,
         "othost render: patch.json: modules.filter.set.Pich: \"filter\" has no input named \"Pich\"; its inputs are: "
         "\"Input\", \"Pitch\", \"Resonance\"\n"},
        {R"({ "modules": { "filter": { "plugin": "resonator" } }, "record": { "file": "out.wav" )", "patch.json", 3,
         "othost render: patch.json: malformed JSON: "},
        {R"({ "modules": { "filter": { "plugin": "resonator" } },
              "record": { "file": "no/such/folder/out.wav", "channels": ["filter.Output"] } })",
         "patch.json", 3, "othost render: patch.json: record.file: \""},
        // Numbers that would become infinite samples.
        {R"({ "modules": { "one": { "source": "constant", "volts": 1e308 } } })", "patch.json", 3,
         "othost render: patch.json: modules.one.volts: expected volts within the range of a sample"},
        {R"({ "modules": { "s": { "source": "sine", "volts": 3e39, "offset": 3e39 } } })", "patch.json", 3,
         "modules.s.offset: \"offset\" and \"volts\" together go beyond the range of a sample"},
        {R"({ "modules": { "filter": { "plugin": "resonator", "set": { "Input": 1e300 } } } })", "patch.json", 3,
         "othost render: patch.json: modules.filter.set.Input: \"filter.Input\" is an audio pin; 1e+300 V is beyond"},
        {R"({ "modules": { "bank": { "plugin": "linebank", "set": { "Array Size": -1e39 } } } })", "patch.json", 3,
         "modules.bank.set.Array Size: \"bank.Array Size\" is a number pin; -1e+39 is beyond"},
        {nullptr, "nothere.json", 3, "othost render: nothere.json: cannot read the patch file\n"},
        // Usage errors name the flag.
        {nullptr, "good.json --seconds -1", 2,
         "othost render: --seconds: expected a time in seconds, 0 or more, not -1\n"},
        {nullptr, "good.json --seconds 1e9", 2, "othost render: --seconds: too long: 1e+09 s at 8000 Hz"},
        {nullptr, "good.json --rate 0", 2, "othost render: --rate: expected a sample rate from 1 to 1000000, not 0\n"},
        {nullptr, "good.json --bogus", 2, "othost render: The following argument was not expected: --bogus\n"},
        {nullptr, "good.json --set filter.Pich=3", 2,
         "othost render: --set filter.Pich: \"filter\" has no input named \"Pich\""},
        {nullptr, "good.json --set nobody.Pitch=3", 2,
         "othost render: --set nobody.Pitch: no module named \"nobody\" in good.json; the modules are: \"one\", "
         "\"filter\", \"level\"\n"},
        {nullptr, "good.json --set filter.Pitch", 2, "othost render: --set filter.Pitch: expected MODULE.PIN=VALUE"},
        {nullptr, "good.json --set filter.Pitch=1e300", 2,
         "othost render: --set filter.Pitch: \"filter.Pitch\" is an audio pin"},
        // Numbers beyond a double, or beyond a sample where they become one: refused, never an abort.
        {R"({ "modules": { "filter": { "plugin": "resonator", "set": { "Pitch": 1e309 } } } })", "patch.json", 3,
         "othost render: patch.json: expected a finite number, not 1e309\n"},
        {nullptr, "good.json --set filter.Pitch=1e309", 2,
         "othost render: --set filter.Pitch: expected a finite number, not 1e309\n"},
        {R"({ "transport": { "tempo": 1e300 } })", "patch.json", 3,
         "othost render: patch.json: transport.tempo: expected a tempo in beats per minute, above 0 and within the "
         "range of a sample"},
        {R"({ "transport": { "tempo": [[0, 120], [1, 4e38]] } })", "patch.json", 3,
         "othost render: patch.json: transport.tempo[1][1]: expected a tempo"},
        // What is not an ordinary file is no patch, and is refused without waiting on it.
        {nullptr, "folder.json", 3, "othost render: folder.json: is a folder; expected a patch file\n"},
        {nullptr, "fifo.json", 3, "othost render: fifo.json: is not an ordinary file"},
        {nullptr, "good.json good.json -o x.wav", 2, "othost render: -o: one output for 2 patches"},
        // A recording is a WAV file, whatever the name says otherwise.
        {nullptr, "good.json -o x.mp3", 2,
         "othost render: -o: \"x.mp3\" does not end in .wav; the recording is a WAV file (-o - writes to a pipe)\n"},
        {nullptr, "good.json -o x", 2, "othost render: -o: \"x\" does not end in .wav"},
        {R"({ "modules": { "filter": { "plugin": "resonator" } },
              "record": { "file": "out.flac", "channels": ["filter.Output"] } })",
         "patch.json", 3, "out.flac\" does not end in .wav"},
        {nullptr, "good.json -n -o x.wav", 2, "othost render: -n: writes no file, and -o names one"},
        {nullptr, "good.json --block 1.5", 2,
         "othost render: --block: expected a whole number of samples from 1 to 65536, not 1.5\n"},
        {nullptr, "good.json good.json", 2, "good.json writes the same file"},
    };
    fs::create_directory(dir.File("folder.json"));
    ASSERT_EQ(mkfifo(dir.File("fifo.json").c_str(), 0600), 0);
    for (const Case& c : cases) {
        fs::remove(dir.File("patch.json"));
        if (c.patch != nullptr) ottest::WriteFile(dir.File("patch.json"), c.patch);
        const Result r = Render(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("othost render: ", 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_TRUE(OtherFiles().empty()) << c.args;
    }
    const Result ok = Render("patch.json");  // the last patch, with a huge but float-sized value, renders
    ottest::WriteFile(dir.File("patch.json"),
                      R"({ "duration": 0.01, "modules": { "one": { "source": "constant", "volts": 1e30 } } })");
    EXPECT_EQ(Render("patch.json").exit_code, 0);

    const Result typo = Othost("rendr good.json");
    EXPECT_EQ(typo.exit_code, 2);
    EXPECT_EQ(typo.err.rfind("othost: unknown subcommand \"rendr\"; the subcommands are: info, ", 0), 0u) << typo.err;
}

// Deliverables by name in info as in render; --plugins folders come before the
// stock deliverables, so a patch mixes a module of one's own with stock ones;
// -n renders without a file; a change after the end is named in a warning.
TEST_F(RenderCli, NamesFoldersNullOutputAndLateChanges) {
    const Result named = Othost("info resonator --json");
    ASSERT_EQ(named.exit_code, 0) << named.err;
    EXPECT_EQ(nlohmann::json::parse(named.out).at("id"), "resonator");
    const Result unknown = Othost("info resonatr");
    EXPECT_EQ(unknown.exit_code, 3);
    EXPECT_EQ(unknown.err.rfind("othost info: resonatr: no such file, and no deliverable of that name in \"", 0), 0u)
        << unknown.err;
    EXPECT_NE(unknown.err.find("\"resonator\""), std::string::npos) << unknown.err;

    // A module of one's own (here a copy of resonator under another name) beside a stock one.
    fs::create_directories(dir.File("mine"));
    fs::copy_file(ottest::PluginPath("resonator"), dir.File("mine/myfilter.so"));
    ottest::WriteFile(dir.File("mix.json"), R"({ "duration": 0.1, "sample_rate": 8000,
  "modules": { "one": { "source": "constant", "volts": 10 }, "a": { "plugin": "myfilter" },
               "b": { "plugin": "resonator" } },
  "connect": [["one", "a.Input"], ["a.Output", "b.Input"]],
  "record": { "file": "mix.wav", "channels": ["b.Output"] },
  "at": [ { "time": 0.2, "set": { "a.Pitch": 3 } } ] })");
    const Result mixed = Othost("render mix.json --plugins mine --plugins mine -n");
    ASSERT_EQ(mixed.exit_code, 0) << mixed.err;
    EXPECT_NE(mixed.out.find(" myfilter "), std::string::npos) << mixed.out;
    EXPECT_NE(mixed.out.find(" resonator "), std::string::npos) << mixed.out;
    EXPECT_FALSE(fs::exists(dir.File("mix.wav")));  // -n: nothing written
    EXPECT_EQ(mixed.err,
              "othost render: warning: mix.json: at[0]: the change at 0.2 s comes at or after the end of the render "
              "(0.1 s); it never applies\n");
    EXPECT_EQ(Othost("info myfilter --plugins mine").exit_code, 0);
    const Result missing = Othost("render mix.json -n");  // without the folder, the name is unknown
    EXPECT_EQ(missing.exit_code, 3);
    EXPECT_NE(missing.err.find("modules.a.plugin: unknown deliverable \"myfilter\""), std::string::npos) << missing.err;
}

TEST_F(RenderCli, TheSamePatchGivesTheSameBytes) {
    ottest::WriteFile(dir.File("patch.json"), FloatPatch("out.wav"));
    ASSERT_EQ(Render("patch.json -q").exit_code, 0);
    const std::string first = ottest::ReadFile(dir.File("out.wav"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a time stamp in the file would now differ
    ASSERT_EQ(Render("patch.json -q").exit_code, 0);
    // EXPECT_TRUE on == rather than EXPECT_EQ, which would print both binary files on a failure.
    EXPECT_TRUE(ottest::ReadFile(dir.File("out.wav")) == first);
    // Guards against two equal but nearly empty files: 4000 frames of two 4-byte samples are 32000
    // bytes.
    ASSERT_GT(first.size(), 16000u);
    // Standard output gives the same bytes, through a pipe into a reader.
    const Result piped = Render("patch.json -o -", " 2>report.txt | cat");
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_TRUE(piped.out == first) << piped.out.size() << " bytes through the pipe, " << first.size()
                                    << " in the file";
    // When the recording goes to stdout the report moves to stderr, which the tail sent to
    // report.txt.
    EXPECT_NE(ottest::ReadFile(dir.File("report.txt")).find("rendered 4000 frames"),
              std::string::npos);  // not in the pipe
    // Reading the piped bytes back shows that the header carries the right sizes, although a pipe
    // cannot be rewound to fill them in afterwards.
    ottest::WriteFile(dir.File("piped.wav"), piped.out);
    othost::render::WavData wav;
    std::string why;
    ASSERT_TRUE(othost::render::ReadWav(dir.File("piped.wav"), &wav, &why)) << why;
    EXPECT_EQ(wav.frames, 4000);
    EXPECT_EQ(wav.channels.size(), 2u);
}

// "p0", "p1", ...
// The --json output of a batch, patch by patch: each patch's watched values
// (its report, a line of its own, ends them; after the last one, nothing).
std::vector<std::string> PerPatch(const std::string& out) {
    std::vector<std::string> patches(1);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("{\"patch\"", 0) == 0)
            patches.emplace_back();
        else
            patches.back() += line + "\n";
    }
    return patches;
}

// "p0", "p1", ...
std::string Numbered(int k) {
    std::string name = "p";
    name += std::to_string(k);
    return name;
}

TEST_F(RenderCli, BatchOnThreadsGivesTheBytesOfOneAtATime) {
    std::string names;
    for (int k = 0; k < 4; ++k) {
        // Seeds 1 to 4 give each patch different noise and so different bytes.
        ottest::WriteFile(dir.File(Numbered(k) + ".json"), FloatPatch(Numbered(k) + ".wav", 0.25, k + 1));
        names.append(" ").append(Numbered(k)).append(".json");
    }
    std::vector<std::string> serial;
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(Render(Numbered(k) + ".json -q").exit_code, 0);
        serial.push_back(ottest::ReadFile(dir.File(Numbered(k) + ".wav")));
        // The serial result is removed so that the batch has to write the file anew; a leftover
        // would make the comparison below pass by itself.
        fs::remove(dir.File(Numbered(k) + ".wav"));
    }
    const Result r = Render(names + " -j 4");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The first header may sit at offset 0, hence GE and a start of 0 in the order check.
    size_t last_header = 0;
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(ottest::ReadFile(dir.File(Numbered(k) + ".wav")) == serial[static_cast<size_t>(k)]) << k;
        const size_t header = r.out.find("== " + Numbered(k) + ".json\n");
        ASSERT_NE(header, std::string::npos) << r.out;
        EXPECT_GE(header, last_header) << r.out;  // reports in command-line order
        last_header = header;
    }
    EXPECT_FALSE(serial[0] == serial[1]);  // the seeds differ, so a mix-up would show
}

// A linebank patch in `folder` that shows slot 0 of the texts file `texts`
// (a name as the patch gives it) and writes its own text there at 0.1 s.
std::string BankPatch(const std::string& texts, int k) {
    return R"({ "sample_rate": 8000, "block_size": 64, "duration": 0.25,
  "modules": { "bank": { "plugin": "linebank", "set": { "File Name": ")" +
           texts + R"(", "Array Size": 8, "Index": 0.0 } } },
  "at": [ { "time": 0.1, "panel": { "bank.Input": "written by )" +
           std::to_string(k) + R"(", "bank.Write": "press" } } ],
  "watch": [ "bank.Text Out" ] })";
}

TEST_F(RenderCli, BatchOnThreadsRendersPatchesThatShareATextsFileOneAfterTheOther) {
    // 15 patches name one texts file, spelt three ways; each shows what the
    // patch before it wrote and writes its own text. On 15 threads they give
    // the texts file and the watched values of one patch after another.
    constexpr int kPatches = 15;
    auto make = [&](const std::string& folder) {
        fs::create_directories(dir.File(folder + "/p"));
        std::string texts;
        for (int k = 0; k < 8; ++k) texts += "start " + std::to_string(k) + ";\r\n";
        ottest::WriteFile(dir.File(folder + "/texts.txt"), texts);
        const std::vector<std::string> spellings{"../texts.txt", "../p/../texts.txt", dir.File(folder + "/texts.txt")};
        std::string names;
        for (int k = 1; k <= kPatches; ++k) {
            const std::string name = folder + "/p/" + Numbered(k) + ".json";
            ottest::WriteFile(dir.File(name), BankPatch(spellings[static_cast<size_t>(k) % spellings.size()], k));
            names += " " + name;
        }
        return names;
    };
    make("serial");
    std::vector<std::string> serial;
    for (int k = 1; k <= kPatches; ++k) {
        const Result r = Render("serial/p/" + Numbered(k) + ".json -q --json");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        serial.push_back(r.out);
    }
    const std::string names = make("batch");
    const Result r = Render(names + " -j 15 --json");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    const std::vector<std::string> batch = PerPatch(r.out);
    ASSERT_EQ(batch.size(), static_cast<size_t>(kPatches) + 1) << r.out;
    for (int k = 1; k <= kPatches; ++k) {
        EXPECT_EQ(batch[static_cast<size_t>(k) - 1], serial[static_cast<size_t>(k) - 1]) << k;
        // The text the patch before wrote, then its own.
        EXPECT_NE(serial[static_cast<size_t>(k) - 1].find(k == 1 ? "\"start 0\""
                                                                 : "\"written by " + std::to_string(k - 1) + "\""),
                  std::string::npos)
            << serial[static_cast<size_t>(k) - 1];
    }
    const std::string texts = ottest::ReadFile(dir.File("serial/texts.txt"));
    EXPECT_EQ(texts,
              "written by 15;\r\nstart 1;\r\nstart 2;\r\nstart 3;\r\nstart 4;\r\nstart 5;\r\nstart 6;\r\nstart 7;\r\n");
    EXPECT_EQ(ottest::ReadFile(dir.File("batch/texts.txt")), texts);
}

TEST_F(RenderCli, FifteenDemosOnOneTextsFileGiveWhatOneAfterAnotherGives) {
    // 15 copies of the demo, each recording into a file of its own, all with
    // the demo's texts file (each writes "outro" into it at 3 s): -j 15 gives
    // the texts file, the recordings and the printed values of one copy
    // after another.
    constexpr int kCopies = 15;
    const std::string demo = ottest::ReadFile(std::string(OT_EXAMPLES_DIR) + "/demo.json");
    const std::string record = "\"../build/demo.wav\"";
    ASSERT_NE(demo.find(record), std::string::npos);
    auto make = [&](const std::string& folder) {
        fs::create_directories(dir.File(folder + "/examples"));
        fs::create_directories(dir.File(folder + "/build"));
        fs::copy_file(std::string(OT_EXAMPLES_DIR) + "/loop.json", dir.File(folder + "/examples/loop.json"));
        EXPECT_EQ(Render(folder + "/examples/loop.json -q").exit_code, 0);
        ottest::WriteFile(dir.File(folder + "/build/demo-texts.txt"), "(silence);\r\none;\r\ntwo;\r\nthree;\r\n");
        std::string names;
        for (int k = 1; k <= kCopies; ++k) {
            std::string copy = demo;
            copy.replace(copy.find(record), record.size(), "\"../build/demo-" + std::to_string(k) + ".wav\"");
            ottest::WriteFile(dir.File(folder + "/examples/" + Numbered(k) + ".json"), copy);
            names += " " + folder + "/examples/" + Numbered(k) + ".json";
        }
        return names;
    };
    make("serial");
    std::vector<std::string> serial;
    for (int k = 1; k <= kCopies; ++k) {
        const Result r = Render("serial/examples/" + Numbered(k) + ".json --json");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        serial.push_back(r.out.substr(0, r.out.rfind("{\"patch\"")));  // the watched values
    }
    const Result r = Render(make("batch") + " -j 15 --json");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> batch = PerPatch(r.out);
    ASSERT_EQ(batch.size(), static_cast<size_t>(kCopies) + 1) << r.out;
    for (int k = 1; k <= kCopies; ++k) {
        EXPECT_EQ(batch[static_cast<size_t>(k) - 1], serial[static_cast<size_t>(k) - 1]) << k;
        const std::string wav = "/build/demo-" + std::to_string(k) + ".wav";
        EXPECT_TRUE(ottest::ReadFile(dir.File("batch" + wav)) == ottest::ReadFile(dir.File("serial" + wav))) << k;
    }
    const std::string texts = ottest::ReadFile(dir.File("serial/build/demo-texts.txt"));
    EXPECT_NE(texts.find("outro;"), std::string::npos) << texts;
    EXPECT_EQ(ottest::ReadFile(dir.File("batch/build/demo-texts.txt")), texts);
}

TEST_F(RenderCli, BatchRefusesTwoPatchesThatRecordIntoOneFileByTwoNames) {
    ottest::WriteFile(dir.File("out.wav"), "old");
    fs::create_hard_link(dir.File("out.wav"), dir.File("alias.wav"));
    ottest::WriteFile(dir.File("one.json"), FloatPatch("out.wav"));
    ottest::WriteFile(dir.File("two.json"), FloatPatch("alias.wav"));
    const Result r = Render("one.json two.json -j 2");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("two.json: record.file: one.json writes the same file"), std::string::npos) << r.err;
    EXPECT_EQ(ottest::ReadFile(dir.File("out.wav")), "old");
}

TEST_F(RenderCli, SetGivesInitialValuesFromTheCommandLine) {
    ottest::WriteFile(dir.File("patch.json"), R"({ "duration": 0.1, "sample_rate": 8000,
      "modules": { "level": { "plugin": "levelgrab", "set": { "Signal In": 1 } } }, "watch": ["level.Value"] })");
    // The inner quotes keep `level.Signal In=4` one shell word, as the pin name contains a space.
    // -q drops the report but not the watch lines, which the checks below read.
    const Result r = Render("patch.json -q --set 'level.Signal In=4'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("level.Value = 4\n"), std::string::npos) << r.out;  // after the patch's own value
    // No line may show 1: the command line's value has to replace the patch's before the first
    // watched value is taken.
    EXPECT_EQ(r.out.find("level.Value = 1\n"), std::string::npos) << r.out;
    const Result text = Render("patch.json -q --set 'level.Signal In=high'");
    EXPECT_EQ(text.exit_code, 2);
    EXPECT_NE(text.err.find("--set level.Signal In: \"level.Signal In\" is an audio pin; expected a number of volts, "
                            "not \"high\""),
              std::string::npos)
        << text.err;
}

TEST_F(RenderCli, JsonOutputParsesBackInSampleOrder) {
    // The ramp changes every sample, the resonator's output too: without
    // ordering, one watcher's whole block would come before the other's.
    ottest::WriteFile(dir.File("patch.json"), R"({ "duration": 0.05, "sample_rate": 8000, "block_size": 64,
      "modules": { "sweep": { "source": "ramp", "from": 0, "to": 5 },
                   "filter": { "plugin": "resonator" }, "bank": { "plugin": "linebank", "set": { "File Name": "t.txt" } } },
      "connect": [["sweep", "filter.Input"]],
      "record": { "file": "out.wav", "channels": ["filter.Output"] },
      "watch": ["filter.Output", "sweep.Output", "bank.Text Out"] })");
    ottest::WriteFile(dir.File("t.txt"), "first;\r\n");
    const Result r = Render("patch.json --json");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    // -1 lets the first line be at sample 0.
    int64_t last_sample = -1;
    int watched = 0, reports = 0, texts = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line);  // throws (fails the test) unless every line is JSON
        if (j.contains("watch")) {
            ++watched;
            // GE, not GT: several watchers may report on the same sample.
            EXPECT_GE(j.at("sample").get<int64_t>(), last_sample) << line;
            last_sample = j.at("sample").get<int64_t>();
            EXPECT_DOUBLE_EQ(j.at("time").get<double>(), last_sample / 8000.0);
            // A text pin's value comes as a JSON string, the audio pins' as numbers.
            if (j.at("watch") == "bank.Text Out") {
                ++texts;
                EXPECT_TRUE(j.at("value").is_string()) << line;
            } else {
                EXPECT_TRUE(j.at("value").is_number()) << line;
            }
        } else {
            ++reports;
            EXPECT_EQ(j.at("patch"), "patch.json");
            const auto& report = j.at("report");
            // 0.05 s at 8000 Hz is 400 frames. In blocks of 64 that is 6 full ones and a last one
            // of 16 frames, so 7 blocks.
            EXPECT_EQ(report.at("frames"), 400);
            EXPECT_EQ(report.at("sample_rate"), 8000.0);
            EXPECT_EQ(report.at("block_size"), 64);
            EXPECT_EQ(report.at("blocks"), 7);
            EXPECT_EQ(report.at("channels"), 1);
            EXPECT_EQ(report.at("format"), "float32");
            // Compares the last part alone, so the check holds whether the report gives a relative
            // or a full path.
            EXPECT_EQ(fs::path(report.at("output").get<std::string>()).filename(), "out.wav");
            ASSERT_EQ(report.at("modules").size(), 3u);
            // Modules are listed in the patch's order, built-in sources included: sweep, filter,
            // bank.
            EXPECT_EQ(report.at("modules")[1].at("deliverable"), "resonator");
            EXPECT_TRUE(report.at("modules")[1].contains("blocks_slept"));
        }
    }
    // Without a minimum the checks in the loop would pass on empty output. The ramp changes on
    // every one of the 400 samples, so 100 is far below what is expected.
    EXPECT_GT(watched, 100);
    EXPECT_GE(texts, 1);
    EXPECT_EQ(reports, 1);
}

TEST_F(RenderCli, WarnsOfAFileAModuleCannotRead) {
    // A missing input file is a warning, not an error: the render still exits 0, and -q does not
    // silence it. The message gives the full path that the relative name was resolved to.
    ottest::WriteFile(dir.File("patch.json"), R"({ "duration": 0.05,
      "modules": { "voice": { "plugin": "diskvoice", "set": { "Wave File in": "missing.wav" } } } })");
    const Result r = Render("patch.json -q");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "othost render: warning: patch.json: modules.voice: \"voice.Wave File in\" names \"" +
                         dir.File("missing.wav") + "\", which does not exist\n");
}

// The output is checked before anything runs: nothing but an ordinary file
// (or a link to one) is replaced, and no module touches its files first.
TEST_F(RenderCli, RefusesAnOutputThatIsNotAnOrdinaryFile) {
    const std::string texts = "only;\r\n";
    ottest::WriteFile(dir.File("t.txt"), texts);
    // The timed press makes linebank store "new" and rewrite t.txt, so an unchanged t.txt proves
    // that no module ran.
    ottest::WriteFile(dir.File("patch.json"), R"({ "duration": 0.05,
      "modules": { "bank": { "plugin": "linebank", "set": { "File Name": "t.txt", "Array Size": 4 } } },
      "at": [{ "time": 0.01, "panel": { "bank.Input": "new", "bank.Write": "press" } }],
      "record": { "file": "out.wav", "channels": ["bank.Index"] } })");
    fs::create_directory(dir.File("folder"));
    // Opening a FIFO for writing blocks until a reader comes, so a render that opened it instead
    // of checking its type would hang here.
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    fs::create_directory(dir.File("locked"));
    fs::permissions(dir.File("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    struct Case {
        const char* output;
        const char* message;
    };
    std::vector<Case> cases = {
        {"folder", "-o: \"folder\" is a folder; expected a file name\n"},
        {"fifo", "-o: \"fifo\" is a FIFO, not an ordinary file (use -o - to write to a pipe)\n"},
        {"none/out.wav", "-o: \"none/out.wav\" cannot be written: there is no folder \"none\"\n"},
    };
    if (geteuid() != 0) cases.push_back({"locked/out.wav", "the folder is not writable\n"});  // root writes anywhere
    // Creating a device node needs root and can be refused even then, so the case is added only if
    // mknod succeeded.
    const bool devices = geteuid() == 0 && mknod(dir.File("device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (devices) cases.push_back({"device", "-o: \"device\" is a device, not an ordinary file\n"});
    for (const Case& c : cases) {
        const Result r = Render(std::string("patch.json -o ") + c.output);
        EXPECT_EQ(r.exit_code, 2) << c.output;
        EXPECT_EQ(r.err, std::string("othost render: ") + c.message);
        EXPECT_EQ(ottest::ReadFile(dir.File("t.txt")), texts) << c.output << ": linebank ran";
    }
    // The refused targets have to keep their kind. Renaming a finished recording over the FIFO
    // would have turned it into an ordinary file.
    EXPECT_TRUE(fs::is_directory(dir.File("folder")));
    EXPECT_TRUE(fs::is_fifo(dir.File("fifo")));
    if (devices) {
        EXPECT_TRUE(fs::is_character_file(dir.File("device")));
    }
    fs::permissions(dir.File("locked"), fs::perms::owner_all);

    // A link to an ordinary file: the target gets the recording, the link stays.
    fs::create_directory(dir.File("real"));
    ottest::WriteFile(dir.File("real/target.wav"), "old");
    // A relative link target resolves from the link's own folder, so this points at
    // real/target.wav.
    fs::create_symlink("real/target.wav", dir.File("link.wav"));
    const Result r = Render("patch.json -q -o link.wav");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A rename onto the link's name would replace the link itself; the recording has to go to the
    // file it points at.
    EXPECT_TRUE(fs::is_symlink(dir.File("link.wav")));
    EXPECT_EQ(ottest::ReadFile(dir.File("real/target.wav")).substr(0, 4), "RIFF");
    EXPECT_EQ(fs::directory_iterator(dir.File("real"))->path().filename(), "target.wav");  // nothing else there
    EXPECT_EQ(ottest::ReadFile(dir.File("t.txt")), "new;\r\n");  // a render that runs does rewrite it
    fs::create_symlink("nothing.wav", dir.File("dangling.wav"));
    EXPECT_EQ(Render("patch.json -q -o dangling.wav").err,
              "othost render: -o: \"dangling.wav\" is a symbolic link to nothing\n");
}

TEST_F(RenderCli, AStoppedRenderLeavesNothing) {
    ottest::WriteFile(dir.File("patch.json"), FloatPatch("out.wav", 3000.0));
    const struct { int sig, exit_code; } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& c : cases) {
        const pid_t pid = Start("patch.json -q");
        ASSERT_TRUE(WaitForPart());
        kill(pid, c.sig);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << c.sig;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        EXPECT_TRUE(OtherFiles().empty()) << c.sig;
    }
    // A kill cannot be caught: the next render into the folder removes what
    // the killed one left, and nothing that a writer still holds. The lock
    // tells, not the process id: a render in another PID namespace sharing
    // the folder has an id that may be nobody's here, or someone else's.
    const pid_t pid = Start("patch.json -q");
    ASSERT_TRUE(WaitForPart());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(OtherFiles().size(), 1u);
    const std::string mine = "other.wav.othost-part-" + std::to_string(getpid()) + "-0";
    const std::string elsewhere = "other.wav.othost-part-999999999-0";  // no such process here
    const std::string left = "other.wav.othost-part-1-0";               // a process that runs, but not this file's
    for (const std::string& name : {mine, elsewhere, left}) ottest::WriteFile(dir.File(name), "being written");
    ottest::FileHolder writer(dir.File(mine)), other_namespace(dir.File(elsewhere));
    ASSERT_TRUE(writer.Held() && other_namespace.Held());
    ottest::WriteFile(dir.File("short.json"), FloatPatch("out.wav", 0.01));
    ASSERT_EQ(Render("short.json -q").exit_code, 0);
    std::vector<std::string> kept{elsewhere, mine, "out.wav"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(OtherFiles(), kept);
}

// A linebank patch on texts.txt: shows slot `slot`'s text, and with `text`
// writes it into that slot first.
std::string BankPatch(int slot, const std::string& text = "", const std::string& file = "texts.txt") {
    return R"({ "duration": 0.05, "sample_rate": 8000, "block_size": 64,
  "modules": { "bank": { "plugin": "linebank", "set": { "File Name": ")" +
           file + R"(", "Array Size": 16, "Index": )" + std::to_string(slot) + R"( } } },)" +
           (text.empty() ? std::string()
                         : R"( "at": [ { "time": 0.01, "panel": { "bank.Input": ")" + text +
                               R"(", "bank.Write": "press" } } ],)") +
           R"( "watch": ["bank.Text Out"] })";
}

// Every entry of a texts file, in order.
std::vector<std::string> TextsOf(const std::string& bytes) {
    std::vector<std::string> entries;
    size_t start = 0;
    for (size_t end; (end = bytes.find(";\r\n", start)) != std::string::npos; start = end + 3)
        entries.push_back(bytes.substr(start, end - start));
    return entries;
}

TEST_F(RenderCli, ProcessesOnOneTextsFileReadItAllAndLoseNoText) {
    // Renders at once on one texts file: a store that finds the file held by
    // another waits for it (once it failed, stayed empty and showed ""), and
    // every text written survives in the file or in a backup of its own
    // (once each backup replaced the one before). A large file makes each
    // read and write hold the file long enough for the renders to meet.
    std::string original = "hello;\r\n";
    for (int k = 1; k < 16; ++k) original += "entry " + std::to_string(k) + std::string(20000, '.') + ";\r\n";
    const struct {
        int processes;
        bool write;
    } cases[] = {{2, false}, {8, false}, {2, true}, {8, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.processes << (c.write ? " writers" : " readers"));
        for (const auto& entry : fs::directory_iterator(dir.Path())) fs::remove_all(entry.path());
        ottest::WriteFile(dir.File("texts.txt"), original);
        std::vector<std::string> args;
        for (int i = 0; i < c.processes; ++i) {
            const std::string patch = std::string("p").append(std::to_string(i)).append(".json");
            ottest::WriteFile(dir.File(patch),
                              c.write ? BankPatch(i + 1, "written by " + std::to_string(i)) : BankPatch(0));
            args.push_back(patch + " -q");
        }
        const std::vector<Result> results = RenderTogether(args, "TMPDIR='" + dir.Path().string() + "'");
        for (int i = 0; i < c.processes; ++i) {
            const Result& r = results[static_cast<size_t>(i)];
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            // The slot's text as loaded: the file's, never an empty bank.
            const std::string loaded = c.write ? "entry " + std::to_string(i + 1) : "hello";
            EXPECT_NE(r.out.find("bank.Text Out = \"" + loaded), std::string::npos) << r.out;
        }
        if (!c.write) {
            EXPECT_EQ(ottest::ReadFile(dir.File("texts.txt")), original);  // a file only read is never replaced
            EXPECT_FALSE(fs::exists(dir.File("texts.txt.bak")));
            continue;
        }
        // Each writer's text, with the file it loaded around it, is in the
        // file or in one of the backups (a writer that loaded what another
        // saved keeps that one's text too).
        std::vector<std::string> versions{ottest::ReadFile(dir.File("texts.txt"))};
        for (const auto& entry : fs::directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find(".ottmp"), std::string::npos) << name;
            if (name.rfind("texts.txt.bak", 0) == 0) versions.push_back(ottest::ReadFile(entry.path().string()));
        }
        EXPECT_LE(versions.size(), static_cast<size_t>(c.processes));
        for (int i = 0; i < c.processes; ++i) {
            int found = 0;
            for (const std::string& v : versions) {
                const std::vector<std::string> texts = TextsOf(v);
                if (texts.size() == 16 && texts[static_cast<size_t>(i + 1)] == "written by " + std::to_string(i) &&
                    texts[0] == "hello")
                    ++found;
            }
            EXPECT_GE(found, 1) << "the text of writer " << i;
        }
    }
}

TEST_F(RenderCli, AFailedSaveIsSaidAndHasItsExitCode) {
    // linebank cannot save a write-protected texts file: its texts go to a
    // recovery file, and the render says so (module, file, where the texts
    // are) and exits 4. With no file named they go to the temporary folder,
    // named by its full path; a TMPDIR that is not there is passed over.
    const std::string tmp = dir.File("tmp");
    fs::create_directory(tmp);
    ottest::WriteFile(dir.File("texts.txt"), "old;\r\n");
    fs::permissions(dir.File("texts.txt"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ottest::WriteFile(dir.File("locked.json"), BankPatch(0, "typed"));
    ottest::WriteFile(dir.File("unnamed.json"), BankPatch(0, "typed", ""));
    const struct {
        const char* patch;
        std::string env, file, recovery;
    } cases[] = {
        {"locked.json", "TMPDIR='" + tmp + "'", dir.File("texts.txt"), dir.File("texts.txt.recovered.txt")},
        {"unnamed.json", "TMPDIR='" + tmp + "'", "the texts (no file is named)", tmp + "/linebank.recovered.txt"},
        {"unnamed.json", "TMPDIR='" + dir.File("gone") + "' TMP='" + tmp + "'", "the texts (no file is named)",
         tmp + "/linebank.recovered.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env + " " + c.patch);
        fs::remove(c.recovery);
        const Result r = RenderTogether({std::string(c.patch) + " -q"}, c.env)[0];
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_EQ(r.err, "othost render: " + std::string(c.patch) + ": bank (linebank): cannot save " + c.file +
                             "; the texts were saved to " + c.recovery + "\n");
        EXPECT_EQ(ottest::ReadFile(c.recovery), "typed;\r\n");
    }
    EXPECT_EQ(ottest::ReadFile(dir.File("texts.txt")), "old;\r\n");
    EXPECT_FALSE(fs::exists(dir.File("linebank.recovered.txt")));  // never in the current folder
}

TEST_F(RenderCli, AnOutputKeepsItsPermissionsAndAProtectedOneIsRefused) {
    ottest::WriteFile(dir.File("patch.json"), FloatPatch("out.wav", 0.01));
    const auto mode = [&](const std::string& name) {
        struct stat st {};
        stat(dir.File(name).c_str(), &st);
        return st.st_mode & 07777;
    };
    // A new file gets the usual mode from the umask.
    const mode_t mask = umask(022);
    umask(mask);
    ASSERT_EQ(Render("patch.json -q").exit_code, 0);
    EXPECT_EQ(mode("out.wav"), 0666 & ~mask);
    // A replaced one keeps its bits: a private recording stays private.
    for (const mode_t bits : {0600, 0640, 0664}) {
        ASSERT_EQ(chmod(dir.File("out.wav").c_str(), bits), 0);
        ASSERT_EQ(Render("patch.json -q").exit_code, 0);
        EXPECT_EQ(mode("out.wav"), bits);
    }
    // Write-protected by its owner: refused, by whoever runs the render (root too).
    ottest::WriteFile(dir.File("out.wav"), "mine");
    ASSERT_EQ(chmod(dir.File("out.wav").c_str(), 0444), 0);
    const Result patch_file = Render("patch.json -q");
    EXPECT_EQ(patch_file.exit_code, 3);
    EXPECT_EQ(patch_file.err, "othost render: patch.json: record.file: \"" + dir.File("out.wav") +
                                  "\" is write-protected; it is left as it is\n");
    const Result flag = Render("patch.json -q -o out.wav");
    EXPECT_EQ(flag.exit_code, 2);
    EXPECT_EQ(flag.err, "othost render: -o: \"out.wav\" is write-protected; it is left as it is\n");
    EXPECT_EQ(ottest::ReadFile(dir.File("out.wav")), "mine");
    EXPECT_EQ(mode("out.wav"), 0444u);
    EXPECT_EQ(OtherFiles(), std::vector<std::string>{"out.wav"});
}

TEST_F(RenderCli, TheTargetIsCheckedAgainJustBeforeTheRecordingTakesItsPlace) {
    // What appears at the target while a render runs (a device node, a FIFO,
    // a folder) or is made read-only meanwhile is left alone, and nothing is
    // left behind.
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* message;
    } cases[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "is a FIFO"},
        // Where device nodes may not be made (no privilege), a FIFO's case stands for it.
        {"a device",
         [](const std::string& p) {
             if (mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
                 ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
             }
         },
         "is a"},
        {"a folder", [](const std::string& p) { fs::create_directory(p); }, "is a folder"},
        {"a file made read-only",
         [](const std::string& p) {
             ottest::WriteFile(p, "mine");
             ASSERT_EQ(chmod(p.c_str(), 0444), 0);
         },
         "is write-protected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = dir.File("out.wav");
        othost::render::WavWriter writer;
        std::string why;
        ASSERT_TRUE(writer.Open(target, 1, 8000.0, othost::render::SampleFormat::kFloat32, &why)) << why;
        const std::vector<float> samples(800, 0.25f);
        ASSERT_TRUE(writer.Write(samples.data(), 800, &why)) << why;
        c.make(target);
        if (::testing::Test::HasFatalFailure()) return;
        struct stat before {};
        ASSERT_EQ(lstat(target.c_str(), &before), 0);
        EXPECT_FALSE(writer.Finish(&why));
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
        struct stat after {};
        ASSERT_EQ(lstat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(OtherFiles(), std::vector<std::string>{"out.wav"});
        fs::remove_all(target);
    }
}

TEST_F(RenderCli, StandardOutputWaitsInTheTemporaryFolder) {
    // -o - keeps the recording in a temporary file until it is complete (a
    // WAV header needs the length): in TMPDIR, not always in /tmp.
    const std::string tmp = dir.File("tmp");
    fs::create_directory(tmp);
    ottest::WriteFile(dir.File("patch.json"), FloatPatch("out.wav", 3000.0));
    const std::string command = "exec env TMPDIR='" + tmp + "' '" + std::string(OTHOST_BINARY) +
                                "' render patch.json -q -o - --plugins '" + PluginDir() + "' >/dev/null 2>&1";
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.Path().c_str()) != 0) _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The render's open files, until one is in the temporary folder.
    std::string held;
    for (int i = 0; i < 1000 && held.empty(); ++i) {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const std::string target = fs::read_symlink(fd.path(), ec).string();
            if (target.rfind(tmp + "/", 0) == 0) held = target;
        }
        if (held.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_FALSE(held.empty()) << "no file of the render in " << tmp;
    EXPECT_TRUE(fs::is_empty(tmp));  // unnamed: gone with the process
}

TEST_F(RenderCli, AnInterruptedRenderSaysWhatWasAndWasNotWritten) {
    // The recording is not written, but the modules are closed: linebank
    // saved the text written before the signal.
    ottest::WriteFile(dir.File("texts.txt"), "old;\r\n");
    // The write is at the first sample, and a render always runs its first
    // block before it looks at a signal; blocks of one sample make it slow.
    ottest::WriteFile(dir.File("patch.json"), R"({ "duration": 3000, "sample_rate": 16000, "block_size": 1,
  "modules": { "bank": { "plugin": "linebank", "set": { "File Name": "texts.txt" } },
               "noise": { "source": "noise" }, "filter": { "plugin": "resonator" } },
  "connect": [["noise", "filter.Input"]],
  "at": [ { "time": 0, "panel": { "bank.Input": "kept", "bank.Write": "press" } } ],
  "record": { "file": "out.wav", "channels": ["filter.Output"] } })");
    const std::string command = "exec '" + std::string(OTHOST_BINARY) + "' render patch.json -q --plugins '" +
                                PluginDir() + "' >run.out 2>run.err";
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.Path().c_str()) != 0) _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(WaitForPart());
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 130);
    const std::string err = ottest::ReadFile(dir.File("run.err"));
    EXPECT_EQ(err.rfind("othost render: interrupted by SIGINT after ", 0), 0u) << err;
    EXPECT_NE(err.find(" s; the recording \"" + dir.File("out.wav") +
                       "\" was not written; the modules were closed, so the files they keep are saved\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(ottest::ReadFile(dir.File("texts.txt")), "kept;\r\n");
    EXPECT_FALSE(fs::exists(dir.File("out.wav")));
}

TEST_F(RenderCli, HelpDescribesThePatchFormat) {
    const Result r = Othost("render --help");
    EXPECT_EQ(r.exit_code, 0);
    for (const char* text :
         {"--seconds", "--rate", "--block", "--plugins", "-o", "--set", "--json", "-j", "\"modules\"", "\"connect\"",
          "\"at\"", "\"record\"", "\"watch\"", "\"transport\"", "press"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    const Result top = Othost("--help");
    EXPECT_NE(top.out.find("render"), std::string::npos) << top.out;
    EXPECT_NE(top.out.find("Exit codes:"), std::string::npos) << top.out;
    const Result version = Othost("--version");
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, std::string("othost ") + OTHOST_VERSION + "\n");
    // Running othost with no arguments is a usage error, not a request for help.
    const Result none = Othost("");
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_EQ(none.err.rfind("othost: ", 0), 0u) << none.err;
}

// The completion script comes from the command definitions: it offers the
// options that the commands have.
TEST_F(RenderCli, BashCompletionOffersTheOptions) {
    // Imitates what bash does on Tab: it sets COMP_WORDS and the index of the word being
    // completed, calls the completion function and reads COMPREPLY. $1 is the othost binary.
    // `<(...)` is bash syntax, so the script is run with bash by name rather than by the sh behind
    // std::system.
    ottest::WriteFile(dir.File("complete.sh"),
                      "source <(\"$1\" completion bash)\n"
                      "COMP_WORDS=(othost render --se); COMP_CWORD=2; _othost; echo \"${COMPREPLY[*]}\"\n"
                      "COMP_WORDS=(othost val); COMP_CWORD=1; _othost; echo \"${COMPREPLY[*]}\"\n"
                      "COMP_WORDS=(othost validate --ju); COMP_CWORD=2; _othost; echo \"${COMPREPLY[*]}\"\n");
    const std::string command =
        "bash '" + dir.File("complete.sh") + "' '" + OTHOST_BINARY + "' >'" + dir.File("completions.txt") + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ottest::ReadFile(dir.File("completions.txt"));
    // One line per attempt, matches joined by spaces: `--se` fits two options of render, `val` one
    // subcommand, and `--ju` one option of validate.
    EXPECT_EQ(ottest::ReadFile(dir.File("completions.txt")), "--seconds --set\nvalidate\n--junit\n");
}

// A library named without a folder is the file in the current folder, never
// one found on the system's search path.
TEST_F(RenderCli, InfoTakesANameAloneAsAFileHere) {
    fs::copy_file(ottest::PluginPath("resonator"), dir.File("resonator.so"));
    const Result here = Othost("info resonator.so --json");
    ASSERT_EQ(here.exit_code, 0) << here.err;
    const auto j = nlohmann::json::parse(here.out);
    // The path is reported as typed, even if the loader needs a folder in front to keep it off the
    // search path.
    EXPECT_EQ(j.at("path"), "resonator.so");
    EXPECT_EQ(j.at("id"), "resonator");
    EXPECT_FALSE(j.at("panel").get<bool>());
    // The three inputs and Output.
    ASSERT_EQ(j.at("pins").size(), 4u);
    EXPECT_EQ(j.at("pins")[0].at("name"), "Input");
    EXPECT_EQ(j.at("pins")[0].at("direction"), "DR_IN");
    EXPECT_EQ(j.at("pins")[0].at("datatype"), "DT_AUDIO");
    EXPECT_EQ(j.at("pins")[0].at("dsp_index"), 0);
    // The system loader would find libc.so.6 by its bare name, but the folder holds no such file,
    // so the command has to fail before loading.
    const Result system = Othost("info libc.so.6");
    EXPECT_EQ(system.exit_code, 3);
    EXPECT_EQ(system.err, "othost info: libc.so.6: no such file\n");
    EXPECT_TRUE(system.out.empty());
}

}  // namespace
