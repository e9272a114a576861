// The host core's own rules, seen from a module: events at their exact
// sample, the first statuses, wiring and status propagation, file-name
// resolution and the transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework_rig.h"

namespace {

using fwtest::Entries;
using fwtest::Probe;

// The tests build their hosts as locals in the test body, while the loaded library is a member of
// the fixture. Locals are destroyed first, so the library outlives the instances made from it.
class HostCore : public ::testing::Test {
protected:
    // GoogleTest skips the test body after a fatal failure in SetUp, which is why the tests can
    // dereference the library without checking it again.
    void SetUp() override {
        fixture = fwtest::LoadFixture();
        ASSERT_NE(fixture, nullptr);
    }
    // A failed add is reported by a non-fatal expectation and still returns null, so callers
    // assert on the result before they use it.
    othost::Instance* Add(othost::Host& host, const std::string& name) {
        return fwtest::AddOrFail(host, *fixture, name);
    }
    // Each sample carries its own clock as its value, so a sample read downstream tells which
    // moment it came from. Sample 17 of a block that starts at 256 is 273. Whole numbers of this
    // size are exact in a float, which lets tests compare with equality.
    static othost::Instance* Ramp(othost::Host& host, PinStatus status = PS_STREAMING) {
        return host.AddSource(
            "ramp",
            [](float* out, int32_t frames, int32_t clock) {
                for (int32_t i = 0; i < frames; ++i) out[i] = static_cast<float>(clock + i);
            },
            status);
    }
    // Both instances are dereferenced here, so they must be non-null. A refused connection is
    // recorded with the host's error text, but the test goes on.
    static void Connect(othost::Host& host, othost::Instance* from, int32_t output, othost::Instance* to,
                        int32_t input) {
        std::string error;
        EXPECT_TRUE(host.Connect(*from, output, *to, input, &error)) << error;
    }
    std::unique_ptr<othost::Library> fixture;
};

TEST_F(HostCore, EventsArriveAtTheirSampleBetweenProcessStretches) {
    ottest::RecordingHost host(44100.0f, 256);
    othost::Instance* fx = Add(host, "fx");
    ASSERT_NE(fx, nullptr);
    fwtest::OpenOrFail(host);
    // One event falls inside the first block and two share a sample inside the second. The shared
    // pair must cause one split, not an empty stretch between them.
    fx->QueueStatus(1, PS_ONE_CHANGE, 100);
    fx->QueueStatus(5, PS_ONE_CHANGE, 300);
    fx->QueueStatus(6, PS_ONE_CHANGE, 300);
    host.Run(512);
    FixtureProbe* p = Probe(fx);

    const auto process = Entries(p, kLogProcess);
    const struct {
        // Offsets count from the start of the block, clocks from the start of the run. The event
        // at 300 lies 300 - 256 = 44 samples into the second block, which leaves 256 - 44 = 212
        // for the last stretch.
        int32_t clock, offset, frames;
    } stretches[] = {{0, 0, 100}, {100, 100, 156}, {256, 0, 44}, {300, 44, 212}};
    // This has to be fatal, because the loop below uses the log's size to index the table of
    // stretches.
    ASSERT_EQ(process.size(), std::size(stretches));
    for (size_t i = 0; i < process.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(process[i].clock, stretches[i].clock);  // the stretch's first sample
        EXPECT_EQ(process[i].a, stretches[i].offset);
        EXPECT_EQ(process[i].b, stretches[i].frames);
        // Ties the three logged numbers together: the last stretch has block start 256 and offset
        // 44, which gives clock 300.
        EXPECT_EQ(process[i].block_start + process[i].a, process[i].clock);
    }
    // Inside an event the clock is its time stamp, and it falls after the
    // stretch that ends there and before the one that starts there.
    int32_t processed_to = 0;
    int32_t events = 0;
    // Walks the log in the order it was written and keeps the end of the last stretch, which goes
    // 0, 100, 256, 300, 512. A gap, an overlap or an event on the wrong side of a stretch breaks
    // one of the equalities.
    for (int32_t i = 0; i < p->log_count; ++i) {
        const FixtureCall& c = p->log[i];
        if (c.kind == kLogProcess) {
            EXPECT_EQ(c.clock, processed_to);
            processed_to = c.clock + c.b;
        } else if (c.kind == kLogEvent) {
            ++events;
            EXPECT_EQ(c.clock, c.a);
            EXPECT_EQ(c.clock, processed_to);
        }
    }
    // Eight first statuses, one for each input pin, arrive at sample 0 before the three queued
    // ones.
    EXPECT_EQ(events, 8 + 3);
}

TEST_F(HostCore, FirstStatusesReachEveryInputAtTheFirstSample) {
    // Two upstream statuses are tried so that the value on pin 0 is shown to come from the source
    // and not from a fixed default.
    for (PinStatus upstream : {PS_STREAMING, PS_STATIC}) {
        SCOPED_TRACE(upstream);
        ottest::RecordingHost host(44100.0f, 64);
        othost::Instance* ramp = Ramp(host, upstream);
        othost::Instance* fx = Add(host, "fx");
        ASSERT_NE(fx, nullptr);
        Connect(host, ramp, 0, fx, 0);
        fwtest::OpenOrFail(host);
        host.Run(64);
        FixtureProbe* p = Probe(fx);
        std::set<std::pair<int32_t, int32_t>> seen;  // (pin, status)
        // Stops at the first process entry, so whatever is collected arrived before the module
        // processed a sample.
        for (int32_t i = 0; i < p->log_count && p->log[i].kind != kLogProcess; ++i) {
            const FixtureCall& c = p->log[i];
            EXPECT_EQ(c.clock, 0);
            if (c.kind == kLogPinUpdate) seen.insert({c.a, c.b});
        }
        // The connected pin takes its source's status, while the unconnected inputs each get a
        // single PS_ONE_CHANGE.
        const std::set<std::pair<int32_t, int32_t>> expected = {
            {0, upstream},      {1, PS_ONE_CHANGE}, {2, PS_ONE_CHANGE}, {3, PS_ONE_CHANGE},
            {4, PS_ONE_CHANGE}, {5, PS_ONE_CHANGE}, {6, PS_ONE_CHANGE}, {8, PS_ONE_CHANGE}};
        EXPECT_EQ(seen, expected);  // not the output, DSP pin 7
        // The set above would hide a status sent twice, so the number of updates is checked
        // separately.
        EXPECT_EQ(p->pin_updates, 8);
    }
}

TEST_F(HostCore, UpstreamRunsFirstAndOutputStatusReachesConnectedInputsAtItsClock) {
    ottest::RecordingHost host(44100.0f, 256);
    // Added downstream first: the host orders them.
    othost::Instance* b = Add(host, "b");
    othost::Instance* c = Add(host, "c");
    othost::Instance* a = Add(host, "a");
    othost::Instance* ramp = Ramp(host);
    // Connect dereferences its instances, so a failed add has to end the test here.
    ASSERT_TRUE(a && b && c && ramp);
    Connect(host, ramp, 0, a, 0);
    Connect(host, a, kFixtureDspAudioOut, b, 0);
    Connect(host, a, kFixtureDspAudioOut, c, kFixtureDspMore);
    fwtest::OpenOrFail(host);
    // After opening, Instances() is in run order and no longer in the order of adding, so names
    // are used to find each module's place.
    std::vector<std::string> order;
    for (const auto& instance : host.Instances()) order.push_back(instance->Name());
    auto position = [&](const std::string& name) {
        return std::find(order.begin(), order.end(), name) - order.begin();
    };
    // These are the orderings the wires demand. Nothing is asked of b against c, since neither
    // feeds the other.
    EXPECT_LT(position("ramp"), position("a"));
    EXPECT_LT(position("a"), position("b"));
    EXPECT_LT(position("a"), position("c"));

    // Sample 300 lies inside the second block, so the change has to keep its exact clock
    // downstream instead of moving to a block boundary at 256 or 512.
    a->QueueStatus(0, PS_STATIC, 300);  // a passes its input's status on at once
    host.Run(512);

    // a sent STREAMING at 0 (from its first input status) and STATIC at 300.
    ASSERT_EQ(ottest::Record(a).statuses.size(), 2u);
    EXPECT_EQ(ottest::Record(a).statuses[0].clock, 0);
    EXPECT_EQ(ottest::Record(a).statuses[0].status, PS_STREAMING);
    EXPECT_EQ(ottest::Record(a).statuses[1].clock, 300);
    EXPECT_EQ(ottest::Record(a).statuses[1].pin, kFixtureDspAudioOut);
    EXPECT_EQ(ottest::Record(a).statuses[1].status, PS_STATIC);
    EXPECT_EQ(a->OutputStatus(kFixtureDspAudioOut), PS_STATIC);
    const struct {
        othost::Instance* instance;
        int32_t pin;
    } downstream[] = {{b, 0}, {c, kFixtureDspMore}};
    // The two listeners are fed on different pins, which shows that one output's change reaches
    // both with the same clocks and in the same sequence.
    for (const auto& d : downstream) {
        SCOPED_TRACE(d.instance->Name());
        std::vector<std::pair<int32_t, int32_t>> heard;  // (clock, status)
        for (const auto& u : Entries(Probe(d.instance), kLogPinUpdate))
            if (u.a == d.pin) heard.push_back({u.clock, u.b});
        // First status (a's at open: static), then a's two changes.
        const std::vector<std::pair<int32_t, int32_t>> expected = {{0, PS_STATIC}, {0, PS_STREAMING}, {300, PS_STATIC}};
        EXPECT_EQ(heard, expected);
    }
    // Within one block b reads what a wrote in that block: ramp × 1.5 × 1.5.
    const float* out = b->Buffer(kFixtureDspAudioOut);
    // After 512 samples the buffer holds the second block, so index 17 is (256 + 17) * 2.25 =
    // 614.25. The products are exact in a float, so equality is fair. Index 255 lies after the
    // change to STATIC at 300 and must still follow the ramp.
    for (int32_t i : {0, 17, 255}) EXPECT_EQ(out[i], static_cast<float>(256 + i) * 2.25f) << i;
}

TEST_F(HostCore, ACycleIsRefusedWithTheNamesOfItsModules) {
    ottest::RecordingHost host(44100.0f, 64);
    othost::Instance* feeder = Add(host, "feeder");
    othost::Instance* alpha = Add(host, "alpha");
    othost::Instance* beta = Add(host, "beta");
    othost::Instance* tail = Add(host, "tail");
    ASSERT_TRUE(feeder && alpha && beta && tail);
    // alpha and beta feed each other. feeder has only an output into the loop and tail only an
    // input from it, so neither is part of the cycle.
    Connect(host, alpha, kFixtureDspAudioOut, beta, 0);
    Connect(host, beta, kFixtureDspAudioOut, alpha, 0);
    Connect(host, feeder, kFixtureDspAudioOut, alpha, kFixtureDspMore);
    Connect(host, beta, kFixtureDspAudioOut, tail, 0);
    std::string error;
    EXPECT_FALSE(host.Open(&error));
    EXPECT_FALSE(host.IsOpen());
    EXPECT_NE(error.find("alpha"), std::string::npos) << error;
    EXPECT_NE(error.find("beta"), std::string::npos) << error;
    // Naming a module outside the loop would send the user to the wrong wire, so the absence of
    // these names matters as much as the presence of the others.
    EXPECT_EQ(error.find("feeder"), std::string::npos) << error;
    EXPECT_EQ(error.find("tail"), std::string::npos) << error;
    // The cycle must be found before modules are opened: a block size of 0 in the probe shows that
    // alpha had not been given one.
    EXPECT_EQ(Probe(alpha)->block_size_at_open, 0) << "nothing is opened";
}

// The run order: the host sweeps its modules in the order they were added,
// placing every one whose upstream is placed, until all are; then it is
// upstream first and otherwise the order of adding, round by round.
TEST_F(HostCore, RunOrderIsUpstreamFirstThenRoundByRoundInTheOrderOfAdding) {
    // Traced for the three rounds case: x waits for z and is skipped, y is placed, z waits for w
    // and is skipped, then w is placed because y already is. The second round skips x again and
    // places z, and the third places x, giving y, w, z, x.
    const struct {
        const char* what;
        std::vector<std::string> added;
        std::vector<std::pair<std::string, std::string>> wires;  // output of first to the next free input of second
        std::vector<std::string> order;
    } cases[] = {
        {"a chain added backwards", {"c", "b", "a"}, {{"a", "b"}, {"b", "c"}}, {"a", "b", "c"}},
        {"a module placed in the first round frees only later ones in it",
         {"n0", "n1", "n2", "n3"},
         {{"n1", "n0"}, {"n2", "n3"}},
         {"n1", "n2", "n3", "n0"}},
        {"a diamond added bottom first",
         {"d", "b", "c", "a"},
         {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}},
         {"a", "b", "c", "d"}},
        {"two wires between the same modules", {"b", "a"}, {{"a", "b"}, {"a", "b"}}, {"a", "b"}},
        {"three rounds", {"x", "y", "z", "w"}, {{"z", "x"}, {"w", "z"}, {"y", "w"}}, {"y", "w", "z", "x"}},
        {"unwired modules keep their order", {"q", "p", "r"}, {}, {"q", "p", "r"}},
    };
    othost::InstanceOptions options;
    options.repeat_pins = 2;  // inputs: Audio In, More and two repeats
    // Maps the nth wire into a module to an input pin. A module in these cases can therefore take
    // at most four wires.
    const int32_t inputs[] = {0, kFixtureDspMore, kFixtureDspMore + 1, kFixtureDspMore + 2};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        othost::Host host(44100.0f, 64);
        // Counts the wires already given to each destination. A missing name starts at zero, so in
        // the diamond d gets b on pin 0 and c on kFixtureDspMore.
        std::map<std::string, int> fed;
        for (const std::string& name : c.added) ASSERT_NE(fwtest::AddOrFail(host, *fixture, name, options), nullptr);
        for (const auto& [from, to] : c.wires)
            Connect(host, host.Find(from), kFixtureDspAudioOut, host.Find(to), inputs[fed[to]++]);
        fwtest::OpenOrFail(host);
        std::vector<std::string> order;
        for (const auto& instance : host.Instances()) order.push_back(instance->Name());
        EXPECT_EQ(order, c.order);
        // Opening reorders the instances, and looking them up by name must still give the right
        // one afterwards.
        for (const std::string& name : c.added) EXPECT_EQ(host.Find(name)->Name(), name);
    }
}

// Only the modules on a cycle or on a path between cycles are named, in the
// order they were added; what feeds the cycles and what they feed alone is not.
TEST_F(HostCore, SeveralCyclesAreNamedTogetherWithWhatLiesBetweenThem) {
    othost::Host host(44100.0f, 64);
    othost::InstanceOptions options;
    options.repeat_pins = 1;
    for (const char* name : {"tail", "c1a", "between", "c2a", "c1b", "feeder", "c2b", "self", "after"})
        ASSERT_NE(fwtest::AddOrFail(host, *fixture, name, options), nullptr);
    // Two loops of two modules are joined through between, and self is a loop of one. feeder lies
    // before the first loop, tail and after behind the second, so these three must stay out of the
    // message.
    const struct {
        const char* from;
        const char* to;
        int32_t input;
    } wires[] = {
        {"c1a", "c1b", 0},     {"c1b", "c1a", 0},
        {"c2a", "c2b", 0},     {"c2b", "c2a", 0},
        {"c1b", "between", 0}, {"between", "c2a", kFixtureDspMore},
        {"c2b", "tail", 0},    {"feeder", "c1a", kFixtureDspMore},
        {"self", "self", 0},   {"tail", "after", 0},
    };
    for (const auto& w : wires) Connect(host, host.Find(w.from), kFixtureDspAudioOut, host.Find(w.to), w.input);
    std::string error;
    EXPECT_FALSE(host.Open(&error));
    // The whole text is compared because the order of the names is part of the rule. between comes
    // second since it was added before c2a, although it is on no loop itself.
    EXPECT_EQ(error, "the connections form a cycle through: c1a, between, c2a, c1b, c2b, self");
}

// Names are unique across modules, sources and sinks.
TEST_F(HostCore, ASecondModuleOfTheSameNameIsRefused) {
    othost::Host host(44100.0f, 64);
    othost::Instance* a = Add(host, "a");
    othost::Instance* s = host.AddSource("s", [](float*, int32_t, int32_t) {});
    othost::Instance* k = host.AddSink("k", 1);
    ASSERT_TRUE(a && s && k);
    // Each of the three names is tried against all three ways of adding, so a clash is caught
    // whichever kind holds the name and whichever kind asks for it.
    for (const char* name : {"a", "s", "k"}) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_EQ(host.Add(*fixture, name, &error), nullptr);
        EXPECT_EQ(error, std::string("there is already a module named \"") + name + "\"");
        EXPECT_EQ(host.AddSource(name, [](float*, int32_t, int32_t) {}), nullptr);
        EXPECT_EQ(host.AddSink(name, 1), nullptr);
    }
    EXPECT_EQ(host.Find("a"), a);
    EXPECT_EQ(host.Find("s"), s);
    EXPECT_EQ(host.Find("k"), k);
    EXPECT_EQ(host.Find("b"), nullptr);
    // Nine refused attempts must leave nothing behind in the list of instances.
    EXPECT_EQ(host.Instances().size(), 3u);
}

// A change of an output's status reaches the inputs it feeds in the order they
// were connected, and no input fed by another output.
TEST_F(HostCore, AStatusChangeReachesEveryInputItFeedsInTheOrderOfConnecting) {
    othost::Host host(44100.0f, 64);
    othost::InstanceOptions options;
    options.repeat_pins = 2;
    othost::Instance* x = fwtest::AddOrFail(host, *fixture, "x", options);
    othost::Instance* y = fwtest::AddOrFail(host, *fixture, "y", options);
    othost::Instance* ramp = Ramp(host);
    othost::Instance* other = host.AddSource("other", [](float*, int32_t, int32_t) {});
    ASSERT_TRUE(x && y && ramp && other);
    const int32_t more = kFixtureDspMore;
    // The wires are made out of pin order and alternate between x and y, so delivery by pin number
    // would give a different sequence from delivery by order of connecting. The wire from other
    // sits between them to show that its input is passed over.
    Connect(host, ramp, 0, x, more);
    Connect(host, ramp, 0, y, more + 1);
    Connect(host, other, 0, x, more + 1);
    Connect(host, ramp, 0, x, 0);
    Connect(host, ramp, 0, x, more + 2);
    Connect(host, ramp, 0, y, 0);
    fwtest::OpenOrFail(host);
    host.Run(64);
    // The first block has already delivered the opening statuses at clock 0. A change made between
    // the blocks arrives at clock 64, the start of the next one.
    ramp->SetSourceStatus(PS_STATIC);
    host.Run(64);
    const struct {
        othost::Instance* instance;
        std::vector<int32_t> pins;
    } expected[] = {{x, {more, 0, more + 2}}, {y, {more + 1, 0}}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.instance->Name());
        std::vector<int32_t> pins;
        for (const auto& u : Entries(Probe(e.instance), kLogPinUpdate)) {
            // Drops the opening statuses, which would otherwise put extra pins into the sequence.
            if (u.clock != 64) continue;
            EXPECT_EQ(u.b, PS_STATIC) << u.a;
            pins.push_back(u.a);
        }
        // An exact match also rules out pin more + 1 of x, which is fed by other, and any pin that
        // hears the change twice.
        EXPECT_EQ(pins, e.pins);
    }
}

TEST_F(HostCore, ConnectionsOnlyFromAnOutputToAFreeAudioInput) {
    auto bare = fwtest::LoadBare();
    ASSERT_NE(bare, nullptr);
    ottest::RecordingHost host(44100.0f, 64);
    othost::Instance* a = Add(host, "a");
    othost::Instance* b = Add(host, "b");
    othost::Instance* plain = fwtest::AddOrFail(host, *bare, "plain");
    ASSERT_TRUE(a && b && plain);
    // Occupies input 0 of b, which the case of an input already fed relies on.
    Connect(host, a, kFixtureDspAudioOut, b, 0);
    const struct {
        const char* what;
        othost::Instance *from, *to;
        int32_t output, input;
    } refused[] = {
        {"input to input", a, b, 0, kFixtureDspMore},
        {"output to output", a, b, kFixtureDspAudioOut, kFixtureDspAudioOut},
        {"input already fed", plain, b, kBareDspPins - 1, 0},
        {"not an audio output", plain, b, 3, kFixtureDspMore},  // Level: DT_FLOAT
        {"not an audio input", a, b, kFixtureDspAudioOut, 1},   // Gain: DT_FLOAT
        {"no such output", a, b, 99, kFixtureDspMore},
        {"no such input", a, b, kFixtureDspAudioOut, -1},
    };
    for (const auto& r : refused) {
        std::string error;
        EXPECT_FALSE(host.Connect(*r.from, r.output, *r.to, r.input, &error)) << r.what;
        // A refusal has to explain itself, so an empty error text counts as a failure too.
        EXPECT_FALSE(error.empty()) << r.what;
    }
    // Several refused attempts above aimed at this same input. That it can still be connected
    // shows that they did not leave it marked as taken, and that the refusals came from the other
    // end of the wire.
    Connect(host, plain, kBareDspPins - 1, b, kFixtureDspMore);
    fwtest::OpenOrFail(host);
    std::string error;
    EXPECT_FALSE(host.Connect(*a, kFixtureDspAudioOut, *plain, 0, &error)) << "after open";
}

TEST_F(HostCore, ResolveFileNameJoinsTheBaseFolderAndNeverCutsAName) {
    ottest::TempDir base;
    const std::string absolute = (base.Path() / "elsewhere" / "abs.wav").string();
    // The expected path is normalized so that separators and folder steps have one form and the
    // texts can be compared directly.
    const std::string joined = (base.Path() / "sub" / "take.wav").lexically_normal().string();
    // The capacity includes the terminating zero, so the smallest buffer that fits is one byte
    // longer than the name.
    const int32_t fits = static_cast<int32_t>(joined.size()) + 1;
    // A name that does not fit must come back empty, not shortened, since a cut path could point
    // to another file. With capacity fits - 1 just the terminator lacks room, and the result is
    // still empty.
    const struct {
        const char* what;
        std::string text;
        int32_t capacity;
        std::string expected;
    } cases[] = {
        {"relative", "sub/take.wav", 300, joined},
        {"absolute kept", absolute, 300, absolute},
        {"exactly fits", "sub/take.wav", fits, joined},
        {"one byte short", "sub/take.wav", fits - 1, ""},
        {"far too small", "sub/take.wav", 4, ""},
        {"one byte", "sub/take.wav", 1, ""},
        {"empty name", "", 300, ""},
    };
    ottest::RecordingHost host(44100.0f, 64);
    host.SetBaseFolder(base.Path().string());
    othost::Instance* fx = Add(host, "fx");
    ASSERT_NE(fx, nullptr);
    fwtest::OpenOrFail(host);
    FixtureProbe* p = Probe(fx);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx->SetText(kLabel, c.text);
        fx->SendGuiMessage("resolve " + std::to_string(c.capacity));
        // The search is limited to the capacity, so a missing terminator fails here, before the
        // text is read as a string below.
        const char* end = static_cast<const char*>(std::memchr(p->resolved, '\0', c.capacity));
        ASSERT_NE(end, nullptr) << "not terminated within the capacity";
        EXPECT_EQ(std::string(p->resolved), c.expected);
        // Bytes from the capacity onward must still hold the filler character, which exposes a
        // write past the end even when the resolved text itself is right.
        for (int32_t i = c.capacity; i < kProbeText; ++i)
            ASSERT_EQ(p->resolved[i], '#') << "written past the capacity at " << i;
    }
}

TEST_F(HostCore, TransportPositionsAdvanceOnlyWhilePlaying) {
    ottest::RecordingHost host(44100.0f, 256);
    host.Transport().SetTempo(0, 90.0);
    // The plan starts, stops and starts again on block boundaries, so each of the six blocks is
    // either playing or stopped from its first sample to its last.
    host.Transport().SetPlaying(512, true);
    host.Transport().SetPlaying(1024, false);
    host.Transport().SetPlaying(1280, true);
    othost::Instance* fx = Add(host, "fx");
    ASSERT_NE(fx, nullptr);
    fwtest::OpenOrFail(host);
    host.Run(6 * 256);
    const auto calls = Entries(Probe(fx), kLogProcess);
    // The position counts played samples, not the clock. Blocks 512 and 768 play 2 * 256 = 512
    // samples, so the stop at 1024 freezes the position at 512 and the restart at 1280 resumes
    // from there.
    const struct {
        int32_t clock;
        bool playing;
        double samples;
    } expected[] = {{0, false, 0},    {256, false, 0},    {512, true, 0},
                    {768, true, 256}, {1024, false, 512}, {1280, true, 512}};
    ASSERT_EQ(calls.size(), std::size(expected));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(expected[i].clock);
        EXPECT_EQ(calls[i].clock, expected[i].clock);
        EXPECT_EQ((calls[i].transport_flags & kVstTransportPlaying) != 0, expected[i].playing);
        EXPECT_EQ(calls[i].x, expected[i].samples);
        // Samples become seconds, then quarter notes through the tempo: 256 / 44100 * 90 / 60 is
        // about 0.0087.
        EXPECT_DOUBLE_EQ(calls[i].y, expected[i].samples / 44100.0 * 90.0 / 60.0);
    }
    // With the transport switched off the module gets no record.
    host.Transport().SetEnabled(false);
    host.Run(256);
    EXPECT_EQ(Entries(Probe(fx), kLogProcess).back().transport_flags, -1);
}

// Changes made while the clock runs give, from their clock on, the very
// records that the same changes written into the patch give: a live session
// replays offline to the bit. Planned changes before, at and after a live one
// stay where they were.
TEST(TransportModel, ChangesMadeNowMatchTheSameChangesPlanned) {
    const double rate = 48000.0;
    struct Live {
        int32_t clock;
        bool tempo;  // else play
        double bpm;
        bool playing;
    };
    // Entries must stay in clock order, because the loop below applies them with one advancing
    // index. The clocks are multiples of 256, so each is applied exactly when the loop reaches it.
    // The list includes two tempos at one clock, a stop and start at one clock, and starts and
    // stops that change nothing.
    const Live live[] = {{256, false, 0, true},  {512, true, 97.5, false},  {512, true, 61.25, false},
                         {768, false, 0, false}, {768, false, 0, true},     {1792, true, 133.0, false},
                         {2048, false, 0, true}, {4096, true, 1e-3, false}, {4352, false, 0, false}};
    // Both models begin with the same plan. At 512 it sets 150, then the live list sets 97.5 and
    // 61.25, so 61.25 is the tempo that holds from there.
    auto planned = [](othost::TransportModel& t) {
        t.SetTempo(0, 110.0);
        t.SetPlaying(0, true);
        t.SetTempo(512, 150.0);  // at a live change's clock: the live one comes after
        t.SetTimeSignature(1000, 7, 8);
        t.SetPlaying(3000, false);
        t.SetTempo(6000, 80.0);
    };
    othost::TransportModel now, ahead;
    planned(now);
    planned(ahead);
    // This model knows all the changes before it is first asked for a position, while the other
    // learns each one as the clock gets there.
    for (const Live& l : live) {
        if (l.tempo)
            ahead.SetTempo(l.clock, l.bpm);
        else
            ahead.SetPlaying(l.clock, l.playing);
    }
    size_t next = 0;
    for (int32_t clock = 0; clock <= 8192; clock += 256) {
        for (; next < std::size(live) && live[next].clock <= clock; ++next) {
            if (live[next].tempo)
                now.SetTempoNow(live[next].clock, live[next].bpm, rate);
            else
                now.SetPlayingNow(live[next].clock, live[next].playing, rate);
        }
        // The second point lies off the 256 grid, so the position is also compared between the
        // moments at which changes are made.
        for (const int32_t at : {clock, clock + 17}) {
            SCOPED_TRACE(at);
            const VstTimeInfo a = now.At(at, rate), b = ahead.At(at, rate);
            // Comparing the bytes is stricter than comparing the values, since 0.0 and -0.0 are
            // equal as numbers but differ in their bits.
            EXPECT_EQ(std::memcmp(&a.samplePos, &b.samplePos, sizeof(double)), 0) << a.samplePos << " " << b.samplePos;
            EXPECT_EQ(std::memcmp(&a.ppqPos, &b.ppqPos, sizeof(double)), 0) << a.ppqPos << " " << b.ppqPos;
            EXPECT_EQ(a.tempo, b.tempo);
            EXPECT_EQ(a.flags, b.flags);
            EXPECT_EQ(a.timeSigNumerator, b.timeSigNumerator);
        }
    }
    // Shows that the loop ran far enough to apply the whole list. An entry later than 8192 would
    // otherwise go untested without notice.
    EXPECT_EQ(next, std::size(live));
}

// An unconnected input holds its value in every sample the module sees, even
// after module code wrote into that buffer; and it takes a new value at once.
TEST_F(HostCore, AnUnconnectedInputIsWholeAgainAfterTheModuleWroteIntoIt) {
    ottest::RecordingHost host(44100.0f, 64);
    othost::Instance* fx = Add(host, "fx");
    ASSERT_NE(fx, nullptr);
    fwtest::OpenOrFail(host);
    host.Run(64);
    float* in = fx->Buffer(0);  // Audio In, held at its default
    const float* out = fx->Buffer(7);
    const float held = in[0];
    const float gain = Probe(fx)->gain;
    // Checks both sides of the buffer: the input as it stands after the block, and the output,
    // which shows the value the module read in each sample while processing.
    const auto heard_everywhere = [&](float value) {
        for (int32_t i = 0; i < 64; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(in[i], value);
            EXPECT_EQ(out[i], value * gain);  // what the module read
        }
    };
    // The first, a middle and the last sample are tried, so a repair that covers just one part of
    // the buffer does not pass.
    for (int32_t at : {0, 17, 63}) {
        SCOPED_TRACE(at);
        // The stored number is one more than the sample index, because 0 is the value that
        // switches the writing off.
        Probe(fx)->scribble = at + 1;  // the module writes into its input buffer
        host.Run(64);
        // The writing is switched off before the second block, so that block shows whether the
        // host restored the held value by itself.
        Probe(fx)->scribble = 0;
        host.Run(64);
        heard_everywhere(held);
    }
    // The new value must fill the whole of the next block, with no samples of the old default left
    // over from the earlier restoring.
    fx->SetAudio(0, 0.25f);
    host.Run(64);
    heard_everywhere(0.25f);
}

}  // namespace
