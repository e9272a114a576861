// `othost play` against a real JACK server with the dummy back-end, started
// per test under its own name and stopped at the end: the live samples equal
// an offline render's, timed changes land on their sample, the callback does
// not allocate, Ctrl-C closes every module, and a missing server is an error.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "ot_test_support.h"
#include "render/wav.h"

namespace {

struct Result {
    int exit_code;
    std::string out, err;
};

// A JACK server of its own, with the dummy back-end (no sound card).
class JackServer {
public:
    JackServer(int rate, int period) {
        static int count = 0;
        m_name = "othost-test-" + std::to_string(getpid()) + "-" + std::to_string(++count);
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
            setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
            if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr)
                _exit(126);
            const std::string r = std::to_string(rate), p = std::to_string(period);
            // Real-time scheduling where it is allowed keeps a loaded machine
            // from making the dummy clock miss cycles; where it is not, the
            // server runs without it. A client that a loaded machine slows
            // down gets 5 s, not half a second, to connect.
            execl(JACKD_PROGRAM, "jackd", "-n", m_name.c_str(), "--realtime", "-t", "5000", "-d", "dummy", "-r",
                  r.c_str(), "-p", p.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::string wait = std::string("'") + JACK_WAIT_PROGRAM + "' -s '" + m_name + "' -w -t 5 >/dev/null 2>&1";
        m_up = m_pid > 0 && std::system(wait.c_str()) == 0;
    }
    ~JackServer() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 60; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    bool Up() const { return m_up; }
    // Whether a thread of the server runs with real-time scheduling
    // (SCHED_FIFO or SCHED_RR, the 39th field of /proc/PID/task/TID/stat).
    bool RealTime() const {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/task", ec)) {
            const std::string stat = ottest::ReadFile((task.path() / "stat").string());
            const size_t end = stat.rfind(')');
            if (end == std::string::npos) continue;
            std::istringstream fields(stat.substr(end + 2));  // from the 3rd field on
            std::string field;
            for (int i = 3; i <= 41 && fields >> field; ++i) {
                if (i == 41 && (field == "1" || field == "2")) return true;
            }
        }
        return false;
    }
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
    pid_t m_pid = -1;
    bool m_up = false;
};

class Play : public ::testing::Test {
protected:
    // Runs othost in the temporary folder with `args` (already quoted); a
    // run is killed after 30 s whatever happens. `prefix` goes before othost
    // (e.g. a timeout that sends SIGINT).
    Result Run(const std::string& server, const std::string& args, const std::string& prefix = "") {
        const std::string plugins = std::filesystem::path(ottest::PluginPath("resonator")).parent_path().string();
        const std::string command = "cd '" + dir.Path().string() + "' && JACK_DEFAULT_SERVER='" + server +
                                    "' timeout -s KILL 30 " + prefix + " '" + OTHOST_BINARY + "' " + args +
                                    " --plugins '" + plugins + "' >stdout.txt 2>stderr.txt";
        const int status = std::system(command.c_str());
        Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ottest::ReadFile(dir.File("stdout.txt")),
                 ottest::ReadFile(dir.File("stderr.txt"))};
        std::filesystem::remove(dir.File("stdout.txt"));
        std::filesystem::remove(dir.File("stderr.txt"));
        return r;
    }
    othost::render::WavData Wav(const std::string& name) {
        othost::render::WavData wav;
        std::string why;
        EXPECT_TRUE(othost::render::ReadWav(dir.File(name), &wav, &why)) << why;
        return wav;
    }
    ottest::TempDir dir;
};

// Under-runs are reported, not failed: even a server with real-time
// scheduling misses cycles when the machine (a virtual one above all) is
// loaded enough, and the samples must be the render's all the same.
void ReportUnderRuns(const JackServer& server, const std::string& out) {
    if (out.find("under-runs: 0\n") != std::string::npos) return;
    const size_t at = out.find("under-runs:");
    const std::string line = at == std::string::npos ? "no under-run count" : out.substr(at, out.find('\n', at) - at);
    std::printf("note: %s (the server %s runs %s real-time scheduling)\n", line.c_str(), server.Name().c_str(),
                server.RealTime() ? "with" : "without");
    ::testing::Test::RecordProperty("under_runs", line);
}

#define START_SERVER(server, rate, period) \
    JackServer server(rate, period);       \
    ASSERT_TRUE(server.Up()) << "the JACK server " << server.Name() << " did not start"

// Pure DSP modules with a timed step on the filter's input at sample 2000,
// which is inside a block for every block size below.
std::string StepPatch(int block) {
    return R"({ "sample_rate": 48000, "block_size": )" + std::to_string(block) + R"(, "duration": 0.5,
  "transport": { "tempo": 120, "play": true },
  "modules": {
    "clock": { "plugin": "transport" },
    "filter": { "plugin": "resonator", "set": { "Input": 0, "Pitch": 6, "Resonance": 3 } },
    "sweep": { "source": "sine", "hz": 3, "volts": 2, "offset": 4 },
    "band": { "plugin": "sideband", "set": { "Freq1": 4.0, "Resonance": 6.0 } },
    "level": { "plugin": "levelgrab" } },
  "connect": [["filter.Output", "band.Signal"], ["sweep", "band.Freq2"], ["clock.Tempo/BPM", "level.Signal In"]],
  "at": [ { "time": 0.041666666666666664, "set": { "filter.Input": 10 } } ],
  "record": { "channels": ["filter.Output", "band.Output", "clock.BEAT"] },
  "watch": ["level.Value"] })";
}

int FirstNonZero(const std::vector<float>& samples) {
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != 0.0f) return static_cast<int>(i);
    return -1;
}

// Device buffers of one block, of two blocks and of no whole number of blocks.
TEST_F(Play, LiveEqualsRenderAndTimedChangesLandOnTheirSample) {
    struct Case {
        int period, block;
    };
    for (const Case c : {Case{256, 256}, Case{512, 256}, Case{256, 96}}) {
        SCOPED_TRACE("device buffer " + std::to_string(c.period) + ", block " + std::to_string(c.block));
        START_SERVER(server, 48000, c.period);
        ottest::WriteFile(dir.File("step.json"), StepPatch(c.block));
        const Result render = Run(server.Name(), "render step.json -o render.wav --quiet");
        ASSERT_EQ(render.exit_code, 0) << render.err;
        // On the audio thread alone, and with two workers beside it.
        for (const char* threads : {"1", "3"}) {
            SCOPED_TRACE(std::string(threads) + " threads");
            const Result live = Run(server.Name(), std::string("play step.json --api jack --seconds 0.5 --threads ") +
                                                       threads + " --record live.wav");
            ASSERT_EQ(live.exit_code, 0) << live.err << live.out;
            ReportUnderRuns(server, live.out);
            EXPECT_NE(live.out.find("allocations in the audio callback: 0\n"), std::string::npos) << live.out;
            EXPECT_NE(live.out.find("level.Value = 120"), std::string::npos) << live.out;  // watched from the printer
            EXPECT_EQ(live.out.find("  thread  instance blocks") != std::string::npos, std::string(threads) != "1")
                << live.out;
            const auto a = Wav("render.wav"), b = Wav("live.wav");
            ASSERT_EQ(b.frames, 24000);
            ASSERT_EQ(a.channels.size(), b.channels.size());
            for (size_t ch = 0; ch < a.channels.size(); ++ch)
                EXPECT_EQ(a.channels[ch], b.channels[ch]) << "channel " << ch;
            EXPECT_EQ(FirstNonZero(b.channels[0]), 2000);
        }
    }
}

// The demo as a user plays it: every sample equals the render's; the
// under-runs, if any, are reported.
TEST_F(Play, DemoPlaysAsItRenders) {
    namespace fs = std::filesystem;
    fs::create_directories(dir.File("examples"));
    fs::create_directories(dir.File("build"));
    fs::copy_file(fs::path(OT_SOURCE_DIR) / "examples/demo.json", dir.File("examples/demo.json"));
    fs::copy_file(fs::path(OT_SOURCE_DIR) / "examples/loop.json", dir.File("examples/loop.json"));
    const std::string texts = "(silence);\r\none;\r\ntwo;\r\nthree;\r\nfour;\r\n";
    START_SERVER(server, 44100, 256);
    ASSERT_EQ(Run(server.Name(), "render examples/loop.json -o build/demo-loop.wav --quiet").exit_code, 0);
    ottest::WriteFile(dir.File("build/demo-texts.txt"), texts);
    const Result render = Run(server.Name(), "render examples/demo.json -o render.wav --quiet");
    ASSERT_EQ(render.exit_code, 0) << render.err;
    ottest::WriteFile(dir.File("build/demo-texts.txt"), texts);  // the text array saves its file at close
    const Result live = Run(server.Name(), "play examples/demo.json --api jack --seconds 4 --record live.wav");
    ASSERT_EQ(live.exit_code, 0) << live.err << live.out;
    ReportUnderRuns(server, live.out);
    EXPECT_NE(live.out.find("bank.Text Out = \"outro\""), std::string::npos) << live.out;
    const auto a = Wav("render.wav"), b = Wav("live.wav");
    EXPECT_EQ(b.frames, 176400);
    EXPECT_EQ(a.channels, b.channels);
}

// Ctrl-C, SIGTERM or a closed terminal (SIGHUP) in the middle: the stream
// stops, every module closes (the text array saves the entry written through
// its panel), the recording is completed and no temporary file is left; the
// exit code is 128 + the signal.
TEST_F(Play, InterruptClosesEveryModule) {
    START_SERVER(server, 48000, 256);
    ottest::WriteFile(dir.File("bank.json"), R"({ "sample_rate": 48000,
  "modules": { "bank": { "plugin": "linebank", "set": { "File Name": "texts.txt", "Array Size": 4 } },
               "filter": { "plugin": "resonator" } },
  "at": [ { "time": 0.1, "panel": { "bank.Input": "kept at close", "bank.Write": "press" } } ],
  "record": { "channels": ["filter.Output"] } })");
    const struct {
        const char* name;
        int number;
    } signals[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};
    for (const auto& sig : signals) {
        SCOPED_TRACE(sig.name);
        std::filesystem::remove(dir.File("texts.txt"));
        std::filesystem::remove(dir.File("live.wav"));
        const Result r = Run(server.Name(), "play bank.json --api jack --record live.wav",
                             std::string("timeout --preserve-status -s ") + sig.name + " 1.5");
        EXPECT_EQ(r.exit_code, 128 + sig.number) << r.err << r.out;
        EXPECT_NE(r.out.find("stopped by signal " + std::to_string(sig.number)), std::string::npos) << r.out;
        EXPECT_EQ(ottest::ReadFile(dir.File("texts.txt")), "kept at close;\r\n");
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"bank.json", "live.wav", "texts.txt"}));
    }
}

// No server, or no such device: a clear message and exit 3, at once.
TEST_F(Play, MissingServerOrDeviceExitsThree) {
    ottest::WriteFile(dir.File("step.json"), StepPatch(256));
    const Result none = Run("othost-test-no-such-server", "play step.json --api jack --seconds 1 --record live.wav");
    EXPECT_EQ(none.exit_code, 3);
    EXPECT_EQ(none.err.rfind("othost play: ", 0), 0u) << none.err;
    EXPECT_NE(none.err.find("othost-test-no-such-server"), std::string::npos) << none.err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("live.wav")));

    START_SERVER(server, 48000, 256);
    const Result device = Run(server.Name(), "play step.json --api jack --device nowhere --seconds 1");
    EXPECT_EQ(device.exit_code, 3);
    EXPECT_NE(device.err.find("othost play: no output device matches \"nowhere\""), std::string::npos) << device.err;
    const Result usage = Run(server.Name(), "play --api jack");
    EXPECT_EQ(usage.exit_code, 2) << usage.err;
}

// The exit codes every subcommand shares, found before any device is opened
// (no server runs here): a patch that cannot be read is 3, a bad flag 2.
TEST_F(Play, PatchAndFlagMistakesHaveTheSharedExitCodes) {
    ottest::WriteFile(dir.File("step.json"), StepPatch(256));
    const struct {
        std::string args;
        int exit_code;
        std::string message;
    } cases[] = {
        {"play nothere.json --api jack", 3, "othost play: nothere.json: cannot read the patch file\n"},
        {"play step.json --api jack --record none/live.wav", 2,
         "othost play: --record: \"none/live.wav\" cannot be written: there is no folder \"none\"\n"},
        {"play step.json --api jack --record live.mp3", 2,
         "othost play: --record: \"live.mp3\" does not end in .wav; the recording is a WAV file"},
        {"play step.json --api jack --seconds 0", 2,
         "othost play: --seconds: expected a time in seconds above 0, not 0\n"},
    };
    for (const auto& c : cases) {
        const Result r = Run("othost-test-no-such-server", c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.args << "\n" << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("live.mp3")));
}

}  // namespace
