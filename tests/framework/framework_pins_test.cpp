// The framework's DSP side driven by the host core: pin binding and numbering,
// module fields, pin status, events, process-function switching and sleep.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "framework_rig.h"

namespace {

using fwtest::Entries;
using fwtest::Probe;
using fwtest::Traced;

// Loads the library and nothing more, because the tests need hosts with different block sizes and
// instance options. Each test's host is a local variable, so it is gone before the fixture member
// unloads the module's code.
class Pins : public ::testing::Test {
protected:
    void SetUp() override {
        fixture = fwtest::LoadFixture();
        ASSERT_NE(fixture, nullptr);
    }
    std::unique_ptr<othost::Library> fixture;
};

// ---------------------------------------------------------------- pins

TEST_F(Pins, HostWritesEveryDataTypeIntoTheModuleFields) {
    // A block of 64 samples makes element 63 the last one, so checking elements 0 and 63 shows
    // that a constant fills the whole buffer.
    ottest::RecordingHost host(44100.0f, 64);
    othost::Instance* fx = fwtest::AddOrFail(host, *fixture, "fx");
    ASSERT_NE(fx, nullptr);
    FixtureProbe* p = Probe(fx);

    // Declared defaults, written before open.
    EXPECT_EQ(p->audio_in, fx->Buffer(0));
    ASSERT_NE(p->audio_in, nullptr);
    // The declared default "5" arrives as 0.5 in the buffer, so the host scales the default text
    // of an audio pin by a tenth. SetAudio further down takes the buffer value itself: 0.125 stays
    // 0.125.
    EXPECT_EQ(p->audio_in[0], 0.5f);
    EXPECT_EQ(p->audio_in[63], 0.5f);
    EXPECT_EQ(p->gain, 1.5f);
    EXPECT_EQ(p->choice, 2);
    EXPECT_EQ(p->sleepy, 0);
    ASSERT_NE(p->label, nullptr);
    EXPECT_STREQ(p->label, "hello.txt");
    EXPECT_EQ(p->count, 7);
    EXPECT_EQ(p->shared, 0.25f);
    EXPECT_EQ(p->audio_out, fx->Buffer(kFixtureDspAudioOut));
    EXPECT_EQ(p->more, fx->Buffer(kFixtureDspMore));
    EXPECT_NE(p->audio_out, p->audio_in);

    // These setters take declaration numbers, so kCount is 7 here although it is DSP pin 5. Buffer
    // and QueueStatus take DSP numbers instead. The two agree only up to kLabel, before the first
    // panel-only pin, so mixing them up goes unnoticed on the early pins.
    fx->SetFloat(kGain, -2.5f);
    fx->SetEnumValue(kChoice, 5);
    fx->SetBool(kSleepy, true);
    fx->SetText(kLabel, "other take.wav");
    fx->SetInt(kCount, -70000);
    fx->SetFloat(kShared, 1e-3f);
    fx->SetAudio(0, 0.125f);
    fwtest::OpenOrFail(host);
    // The framework writes no module field: open leaves the host's values.
    EXPECT_EQ(p->gain, -2.5f);
    EXPECT_EQ(p->choice, 5);
    EXPECT_EQ(p->sleepy, 1);
    EXPECT_STREQ(p->label, "other take.wav");
    EXPECT_EQ(p->count, -70000);
    EXPECT_EQ(p->shared, 1e-3f);
    EXPECT_EQ(p->audio_in, fx->Buffer(0));
    EXPECT_EQ(p->audio_in[0], 0.125f);
    EXPECT_EQ(p->audio_in[63], 0.125f);
}

TEST_F(Pins, DspNumberingSkipsPanelOnlyPinsAndKeepsPinsOnBothSides) {
    ottest::RecordingHost host(44100.0f, 64);
    othost::Instance* fx = fwtest::AddOrFail(host, *fixture, "fx");
    ASSERT_NE(fx, nullptr);
    fwtest::OpenOrFail(host);
    FixtureProbe* p = Probe(fx);
    // Listed in DSP order. Leaving out the two panel-only declarations, 5 and 6, moves everything
    // after them down by two: kCount from 7 to 5, kShared from 8 to 6, kAudioOut from 9 to 7 and
    // kMore from 10 to 8.
    const struct {
        int32_t datatype;
        void* field;
    } expected[kFixtureDspPins] = {
        {DT_AUDIO, &p->audio_in}, {DT_FLOAT, &p->gain},      {DT_ENUM, &p->choice},
        {DT_BOOL, &p->sleepy},    {DT_TEXT, &p->label},      {DT_INT, &p->count},
        {DT_FLOAT, &p->shared},   {DT_AUDIO, &p->audio_out}, {DT_AUDIO, &p->more},
    };
    ASSERT_EQ(p->pin_count, kFixtureDspPins);
    for (int32_t i = 0; i < kFixtureDspPins; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p->bound[i].index, i);
        EXPECT_EQ(p->bound[i].datatype, expected[i].datatype);
        EXPECT_EQ(p->bound[i].variable, expected[i].field);
    }
    // The host agrees on the numbering.
    EXPECT_EQ(fx->Pins()[kPanelText].dsp_index, -1);
    EXPECT_EQ(fx->Pins()[kPanelInt].dsp_index, -1);
    EXPECT_EQ(fx->Pins()[kShared].dsp_index, 6);
    EXPECT_EQ(fx->Pins()[kMore].dsp_index, kFixtureDspMore);
}

TEST_F(Pins, RepeatedLastPinFollowsTheHostsPinCount) {
    struct Case {
        const char* name;
        std::optional<int32_t> pin_count;
        int32_t repeat_pins;
        int32_t bound;
        std::vector<int32_t> storage_calls;  // HC_GET_PIN_STORAGE indexes, in order
        bool host_has_repeats;
        int32_t first_updates;  // initial pin statuses: only for the inputs the module was told of
    };
    // The bound count is what the host reports, with a negative count taken as zero. Three repeats
    // give 9 + 3 = 12 pins and 8 + 3 = 11 first statuses, as the output gets none. A claimed count
    // of 12 without real repeats also binds 12 pins, but only the 8 inputs that exist receive a
    // status. A count of 4 covers inputs alone, hence 4 statuses.
    const Case cases[] = {
        {"declared count", std::nullopt, 0, 9, {}, false, 8},
        {"three repeats", std::nullopt, 3, 12, {9, 10, 11}, true, 11},
        {"count below the declared pins", 4, 0, 4, {}, false, 4},
        {"count above the host's pins", 12, 0, 12, {9, 10, 11}, false, 8},
        {"no pins", 0, 0, 0, {}, false, 0},
        {"negative count", -3, 2, 0, {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ottest::RecordingHost host(44100.0f, 64);
        othost::InstanceOptions options;
        options.pin_count = c.pin_count;
        options.repeat_pins = c.repeat_pins;
        options.trace_calls = true;
        othost::Instance* fx = fwtest::AddOrFail(host, *fixture, "fx", options);
        ASSERT_NE(fx, nullptr);
        fwtest::OpenOrFail(host);
        FixtureProbe* p = Probe(fx);
        ASSERT_EQ(p->pin_count, c.bound);

        std::vector<int32_t> storage;
        // The framework asks the host for storage only where a pin has no field in the module. The
        // nine declared pins all have one, so only the repeats, from 9 upwards, may show up here.
        for (const auto& call : Traced(fx, HC_GET_PIN_STORAGE)) storage.push_back(call.index);
        EXPECT_EQ(storage, c.storage_calls);
        for (int32_t i = kFixtureDspPins; i < c.bound; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(p->bound[i].index, i);
            EXPECT_EQ(p->bound[i].datatype, DT_AUDIO);
            ASSERT_NE(p->bound[i].variable, nullptr);
            // A repeat shares the declaration of the last pin but not its field. If it were bound
            // to `more`, all the repeats would read the buffer of pin 8.
            EXPECT_NE(p->bound[i].variable, static_cast<void*>(&p->more));
            float* buffer = *static_cast<float**>(p->bound[i].variable);
            // The bound variable is a cell that holds the buffer's address, so it is never null
            // itself, even where the host has no such pin. In that case the cell's content is
            // null, and a module has to check it before reading samples.
            EXPECT_EQ(buffer, c.host_has_repeats ? fx->Buffer(i) : nullptr);
            if (c.host_has_repeats) {
                EXPECT_NE(buffer, nullptr);
            }
        }
        for (int32_t i = 0; i < c.bound && i < kFixtureDspPins; ++i) EXPECT_EQ(p->bound[i].index, i);

        // Whatever the count, the module runs on its fields.
        host.Run(128);
        // Every event so far is a first status, so the number of events and the number of pin
        // updates must agree. Running 128 samples in blocks of 64 gives the 2 process calls.
        EXPECT_EQ(Entries(p, kLogEvent).size(), static_cast<size_t>(c.first_updates));
        EXPECT_EQ(p->pin_updates, c.first_updates);
        EXPECT_EQ(p->process_calls, 2);
        // The same 0.75 is expected even with no pins bound. The host writes the values straight
        // into the module's fields, so the pin array matters for status and lookup but not for the
        // sound.
        EXPECT_EQ(fx->Buffer(kFixtureDspAudioOut)[63], 0.75f);
    }
}

TEST_F(Pins, PinsWithoutModuleFieldsKeepTheirValueInFrameworkStorage) {
    auto bare = fwtest::LoadBare();
    ASSERT_NE(bare, nullptr);
    ottest::RecordingHost host(44100.0f, 64);
    othost::InstanceOptions options;
    // Makes 7 + 2 = 9 pins. The last declared pin does not repeat, so the framework has no
    // declaration to use for numbers 7 and 8.
    options.pin_count = kBareDspPins + 2;  // two more than declared, no IO_REPEAT_LAST
    options.trace_calls = true;
    othost::Instance* inst = fwtest::AddOrFail(host, *bare, "bare", options);
    ASSERT_NE(inst, nullptr);
    fwtest::OpenOrFail(host);
    FixtureProbe* p = Probe(inst);
    ASSERT_EQ(p->pin_count, kBareDspPins + 2);

    const int32_t types[] = {DT_AUDIO, DT_ENUM, DT_BOOL, DT_FLOAT, DT_INT, DT_TEXT, DT_AUDIO};
    for (int32_t i = 0; i < kBareDspPins; ++i) {
        EXPECT_EQ(p->bound[i].index, i);
        EXPECT_EQ(p->bound[i].datatype, types[i]) << i;
    }
    // Own cells, each its own and starting at zero; the audio one holds the host's buffer.
    ASSERT_NE(p->bound[0].variable, nullptr);
    EXPECT_EQ(*static_cast<float**>(p->bound[0].variable), inst->Buffer(0));
    EXPECT_NE(inst->Buffer(0), nullptr);
    ASSERT_NE(p->bound[1].variable, nullptr);
    EXPECT_EQ(*static_cast<int16_t*>(p->bound[1].variable), 0);
    ASSERT_NE(p->bound[2].variable, nullptr);
    EXPECT_EQ(*static_cast<uint8_t*>(p->bound[2].variable), 0);
    ASSERT_NE(p->bound[3].variable, nullptr);
    EXPECT_EQ(*static_cast<float*>(p->bound[3].variable), 0.0f);
    ASSERT_NE(p->bound[4].variable, nullptr);
    EXPECT_EQ(*static_cast<int32_t*>(p->bound[4].variable), 0);
    // Compares each pair among the first five pins, so that a write to one cell cannot change
    // another. The text pin is left out because it has no cell, and the output because it is bound
    // to the module's own field.
    for (int32_t i = 0; i < 4; ++i)
        for (int32_t j = i + 1; j < 5; ++j) EXPECT_NE(p->bound[i].variable, p->bound[j].variable);
    EXPECT_EQ(p->bound[5].variable, nullptr);  // text: the framework keeps no storage
    EXPECT_EQ(p->bound[6].variable, static_cast<void*>(&p->out));
    // Pins past the declared ones are left inert.
    for (int32_t i = kBareDspPins; i < kBareDspPins + 2; ++i) {
        // Index -1 marks a pin that was never set up. The array still has an entry for it, so code
        // that walks all bound pins must expect this index and a null variable.
        EXPECT_EQ(p->bound[i].index, -1) << i;
        EXPECT_EQ(p->bound[i].variable, nullptr) << i;
    }
    std::vector<int32_t> storage;
    for (const auto& call : Traced(inst, HC_GET_PIN_STORAGE)) storage.push_back(call.index);
    // Of the pins without a module field only the audio input needs the host's storage, since its
    // buffer belongs to the host. The enum, bool, float and integer pins live in the framework's
    // own cells.
    EXPECT_EQ(storage, std::vector<int32_t>{0});
    host.Run(64);
    EXPECT_EQ(p->process_calls, 1);
}

TEST_F(Pins, StatusOfASingleChangeReadsStaticAfterTheUpdate) {
    // The column "during" is what the module sees inside its update hook, "after" is what a later
    // process call reads. Only PS_ONE_CHANGE falls back to PS_STATIC; a streaming pin must go on
    // reading as streaming until another status arrives.
    const struct {
        PinStatus sent, during, after;
    } cases[] = {{PS_ONE_CHANGE, PS_ONE_CHANGE, PS_STATIC},
                 {PS_STREAMING, PS_STREAMING, PS_STREAMING},
                 {PS_STATIC, PS_STATIC, PS_STATIC}};
    ottest::RecordingHost host(44100.0f, 64);
    othost::Instance* fx = fwtest::AddOrFail(host, *fixture, "fx");
    ASSERT_NE(fx, nullptr);
    fwtest::OpenOrFail(host);
    host.Run(64);
    FixtureProbe* p = Probe(fx);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        // Queued for the first sample of the coming block, so the update runs before that block's
        // process call. The probe copies all statuses during process, which makes p->status the
        // state after the update.
        fx->QueueStatus(1, c.sent, host.Clock());  // Gain
        host.Run(64);
        const auto updates = Entries(p, kLogPinUpdate);
        ASSERT_FALSE(updates.empty());
        EXPECT_EQ(updates.back().a, 1);
        EXPECT_EQ(updates.back().b, c.during);
        EXPECT_EQ(p->status[1], c.after);
    }
}

TEST_F(Pins, AudioValueIsTheBufferElementAtTheCurrentClock) {
    ottest::RecordingHost host(44100.0f, 16);
    // Each sample holds its own clock position, so the value read from the buffer tells exactly
    // which element was used. Whole numbers of this size are exact in a float, which allows
    // comparing for equality.
    othost::Instance* ramp = host.AddSource("ramp", [](float* out, int32_t frames, int32_t clock) {
        for (int32_t i = 0; i < frames; ++i) out[i] = static_cast<float>(clock + i);
    });
    othost::Instance* fx = fwtest::AddOrFail(host, *fixture, "fx");
    ASSERT_NE(fx, nullptr);
    std::string error;
    ASSERT_TRUE(host.Connect(*ramp, 0, *fx, 0, &error)) << error;
    fwtest::OpenOrFail(host);
    // Blocks are 16 samples long and 992 is 62 * 16, so clock 1000 is element 1000 - 992 = 8 and
    // clock 1007 is element 15. Reading element 0 would give 992 in both cases and fail.
    fx->QueueStatus(0, PS_STREAMING, 1000);  // element 8 of the block starting at 992
    fx->QueueStatus(0, PS_STREAMING, 1007);  // its last element
    host.Run(1024);
    std::vector<FixtureCall> updates;
    // Pin 0 gets three updates: its first status at clock 0 and the two queued above. The other
    // inputs receive first statuses as well and have to be filtered out.
    for (const auto& u : Entries(Probe(fx), kLogPinUpdate))
        if (u.a == 0) updates.push_back(u);
    ASSERT_EQ(updates.size(), 3u);
    const struct { int32_t clock, block_start; } expected[] = {{0, 0}, {1000, 992}, {1007, 992}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(updates[i].clock, expected[i].clock);
        EXPECT_EQ(updates[i].block_start, expected[i].block_start);
        EXPECT_EQ(updates[i].x, static_cast<double>(expected[i].clock));
    }
}

// ---------------------------------------------------------------- events

class Events : public Pins {
protected:
    // Tracing is switched on before the instance is made, so the log also holds the calls made
    // while opening. The one block run here uses up the eight first statuses; tests that count
    // events take their starting point after it.
    void SetUp() override {
        Pins::SetUp();
        options.trace_calls = true;
        fx = fwtest::AddOrFail(host, *fixture, "fx", options);
        ASSERT_NE(fx, nullptr);
        fwtest::OpenOrFail(host);
        host.Run(64);
        p = Probe(fx);
    }
    // The clock is absolute, not relative to the block. The last argument is an integer because
    // EV_PIN_STATUS carries the DSP pin number in ptr_value rather than an address.
    void Queue(int32_t clock, int32_t type, int32_t int_value, int32_t int_value2, intptr_t ptr) {
        Event e{};
        e.time_stamp = clock;
        e.event_type = type;
        e.int_value = int_value;
        e.int_value2 = int_value2;
        e.ptr_value = reinterpret_cast<void*>(ptr);
        fx->QueueEvent(e);
    }
    ottest::RecordingHost host{44100.0f, 64};
    othost::InstanceOptions options;
    othost::Instance* fx = nullptr;
    FixtureProbe* p = nullptr;
};

TEST_F(Events, PinStatusForAPinOutsideTheArrayIsIgnored) {
    const int32_t updates = p->pin_updates;
    const size_t events = Entries(p, kLogEvent).size();
    // The valid DSP numbers are 0 to 8, so 9 is the first one past the end, and -1 covers the
    // other side. An index used without a check would write a status outside the pin array.
    for (intptr_t index : {intptr_t{kFixtureDspPins}, intptr_t{1000}, intptr_t{-1}})
        Queue(host.Clock() + 5, EV_PIN_STATUS, PS_STREAMING, 0, index);
    host.Run(64);
    EXPECT_EQ(Entries(p, kLogEvent).size(), events + 3);  // delivered...
    EXPECT_EQ(p->pin_updates, updates);                   // ...and ignored
}

TEST_F(Events, TimedDataPassesTheLow16BitsOfTheSecondDatum) {
    const struct {
        int32_t datum2, received;
    } cases[] = {{0x12345, 0x2345}, {0x18000, -32768}, {0x7FFF, 0x7FFF}, {-1, -1}, {0x10000, 0}};
    // The second datum reaches the module as a signed 16-bit number: 0x12345 keeps 0x2345, 0x18000
    // keeps 0x8000 and so reads as -32768, and 0x10000 keeps nothing but zeros. Code that needs
    // more than 16 bits cannot use this field.
    int32_t clock = host.Clock();
    for (const auto& c : cases) Queue(clock += 3, EV_TIMED_DATA, 7, c.datum2, 0);
    host.Run(64);
    const auto timed = Entries(p, kLogTimedData);
    ASSERT_EQ(timed.size(), std::size(cases));
    // Goes back to the clock at which the events were queued, since the run has moved it on by 64.
    // The loop then repeats the same steps of 3 and expects the events in the order they were
    // queued.
    clock = host.Clock() - 64;
    for (size_t i = 0; i < timed.size(); ++i) {
        clock += 3;
        EXPECT_EQ(timed[i].clock, clock);
        EXPECT_EQ(timed[i].a, clock);
        EXPECT_EQ(timed[i].b, 7);
        EXPECT_EQ(timed[i].c, cases[i].received) << std::hex << cases[i].datum2;
    }
}

TEST_F(Events, OtherEventTypesDoNothing) {
    const int32_t updates = p->pin_updates;
    const size_t changes = ottest::Record(fx).process_changes.size();
    const size_t calls = ottest::Record(fx).calls.size();
    // The arguments would form a valid status change if the type were ignored: pin 1 would become
    // PS_STREAMING. The check of p->status[1] further down relies on that.
    for (int32_t type : {1, 3, 6, 7, 20, 22, 99, -1}) Queue(host.Clock() + 1, type, PS_STREAMING, 0x12345, 1);
    host.Run(64);
    EXPECT_EQ(Entries(p, kLogEvent).size(), 8u + 8u);  // the first statuses, then these
    EXPECT_EQ(p->pin_updates, updates);
    EXPECT_TRUE(Entries(p, kLogTimedData).empty());
    EXPECT_TRUE(Entries(p, kLogRun).empty());
    EXPECT_EQ(ottest::Record(fx).process_changes.size(), changes);
    EXPECT_EQ(p->status[1], PS_STATIC);
    // Only the fixture's own log queries reached the host.
    for (size_t i = calls; i < ottest::Record(fx).calls.size(); ++i) {
        const int32_t op = ottest::Record(fx).calls[i].opcode;
        EXPECT_TRUE(op == HC_GET_SAMPLE_CLOCK || op == HC_GET_BLOCK_START_CLOCK || op == HC_GET_TIME_INFO) << op;
    }
}

TEST_F(Events, RunDelayedRunsTheFunctionAtItsSample) {
    for (int32_t delay : {0, 1, 50, 300}) {
        SCOPED_TRACE(delay);
        const int32_t at = host.Clock() + 20;
        fx->At(at, [this, delay] { fx->SendGuiMessage("run " + std::to_string(delay)); });
        // The longest case runs at 20 + 300 = 320 samples into the run, so 400 samples are enough
        // for each delay. With blocks of 64 that case also crosses several block ends, while delay
        // 0 has to run at the very sample of the request.
        host.Run(400);
        const auto runs = Entries(p, kLogRun);
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.back().clock, at + delay);
    }
    // One run for each of the four delays. The check inside the loop looks only at the last entry
    // and would not notice a function that ran twice.
    EXPECT_EQ(Entries(p, kLogRun).size(), 4u);
}

// ---------------------------------------------------------------- scheduling

TEST_F(Events, ProcessFunctionChangesReachTheHostOnlyWhenReal) {
    ASSERT_EQ(ottest::Record(fx).process_changes.size(), 1u);  // the choice made at open
    const ProcessFunction copy = ottest::Record(fx).process_changes[0].function;
    EXPECT_EQ(fx->Record()->process, copy);
    // Each letter selects a process function, and each row starts from the function the previous
    // row left in force, so the order of the rows matters. "fn ABA" begins with B in force: B to
    // A, A to B and B to A are 3 changes. "fn BB" begins with A, and its second B changes nothing,
    // which leaves 1.
    const struct {
        const char* command;
        size_t changes;
        bool copy_in_force;
    } steps[] = {{"fn A", 0, true},   {"fn AA", 0, true}, {"fn BB", 1, false},
                 {"fn ABA", 3, true}, {"fn BA", 2, true}, {"fn KKK", 1, false}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.command);
        const size_t before = ottest::Record(fx).process_changes.size();
        const size_t traced = Traced(fx, HC_PROCESS_FUNCTION_CHANGED).size();
        fx->SendGuiMessage(s.command);
        EXPECT_EQ(ottest::Record(fx).process_changes.size() - before, s.changes);
        // The host's own record and the traced callback are counted separately, so a notice that
        // the host receives but treats as no change would show up as a difference.
        EXPECT_EQ(Traced(fx, HC_PROCESS_FUNCTION_CHANGED).size() - traced, s.changes);
        EXPECT_EQ(fx->Record()->process == copy, s.copy_in_force);
        EXPECT_EQ(fx->Record()->process, ottest::Record(fx).process_changes.back().function);
    }
    // The host calls what the record names: B writes silence, A copies.
    fx->SendGuiMessage("fn B");
    host.Run(64);
    EXPECT_EQ(fx->Buffer(kFixtureDspAudioOut)[10], 0.0f);
    fx->SendGuiMessage("fn A");
    host.Run(64);
    EXPECT_EQ(fx->Buffer(kFixtureDspAudioOut)[10], 0.75f);
}

TEST_F(Pins, SleepCountdownAndTheHostsSleep) {
    ottest::RecordingHost host(44100.0f, 1024);
    // Cuts the block of 1024 into ten calls of 100 samples and one of 24. The countdown therefore
    // has to add up the lengths of the calls; a version that counted calls or blocks would ask to
    // sleep at another clock.
    host.SetStretchCutter([](int32_t n) { return n < 100 ? n : 100; });
    othost::Instance* fx = fwtest::AddOrFail(host, *fixture, "fx");
    ASSERT_NE(fx, nullptr);
    fx->SetBool(kSleepy, true);  // a settled Audio In starts the countdown
    fwtest::OpenOrFail(host);
    FixtureProbe* p = Probe(fx);
    host.Run(1024);

    // Calls of 100 samples from 0: the eleventh (at 1000, cut by the block
    // end) is the first to complete one block size and asks to sleep.
    ASSERT_EQ(ottest::Record(fx).sleeps, std::vector<int32_t>{1000});
    EXPECT_EQ(p->process_calls, 11);

    // Asleep: no process calls, and the output buffer is left as it is.
    float* out = fx->Buffer(kFixtureDspAudioOut);
    // A marker no process call would leave there. It survives the three blocks only if neither the
    // module nor the host writes to the buffer of a sleeping instance.
    out[5] = 42.0f;
    host.Run(3 * 1024);
    EXPECT_EQ(p->process_calls, 11);
    EXPECT_EQ(fx->blocks_slept, 3);
    EXPECT_TRUE(fx->Asleep());
    EXPECT_EQ(out[5], 42.0f);
    EXPECT_EQ(out[6], 0.75f);

    // An event wakes it; the countdown variant, already run out, asks again
    // on its first call and on every later one it gets.
    fx->QueueStatus(1, PS_ONE_CHANGE, 4200);  // Gain
    // The run starts at 1024 + 3 * 1024 = 4096, so both events fall into the next block.
    // QueueStatus takes DSP numbers, hence 5 for Count. Each event leads to just one process call,
    // as that call asks to sleep again: 11 + 2 = 13 calls in all.
    fx->QueueStatus(5, PS_ONE_CHANGE, 4300);  // Count
    host.Run(1024);
    EXPECT_EQ(ottest::Record(fx).sleeps, (std::vector<int32_t>{1000, 4200, 4300}));
    const auto calls = Entries(p, kLogProcess);
    ASSERT_EQ(calls.size(), 13u);
    EXPECT_EQ(calls[11].clock, 4200);
    EXPECT_EQ(calls[12].clock, 4300);

    // A new update of the driving input restarts the countdown.
    fx->QueueStatus(0, PS_ONE_CHANGE, 6000);
    host.Run(2048);
    ASSERT_EQ(ottest::Record(fx).sleeps.size(), 4u);
    // Adds up the samples of the calls that ran after the restart but before the one that asked to
    // sleep. With the cutter they are 100 and 44 up to the block end at 6144, then eight of 100,
    // which makes 944. That is less than one block size, as it must be.
    int32_t produced = 0;
    for (const auto& c : Entries(p, kLogProcess))
        if (c.clock >= 6000 && c.clock < ottest::Record(fx).sleeps[3]) produced += c.b;
    EXPECT_LT(produced, 1024);
    // The last logged call is the one that asked, because the instance sleeps from then on. Its
    // 100 samples bring the total from 944 to 1044, so the request came in the first call that
    // completed 1024 samples.
    EXPECT_GE(produced + Entries(p, kLogProcess).back().b, 1024);
}

TEST_F(Pins, ModuleWithoutCallbackOpensProcessesAndCloses) {
    ottest::RecordingHost host(44100.0f, 64);
    othost::InstanceOptions options;
    options.no_callback = true;
    othost::Instance* fx = fwtest::AddOrFail(host, *fixture, "fx", options);
    ASSERT_NE(fx, nullptr);
    // Read before open, so that the check below can tell that opening really replaced the function
    // in the record, although there is no callback to announce it to.
    const ProcessFunction idle = fx->Record()->process;
    fwtest::OpenOrFail(host);
    FixtureProbe* p = Probe(fx);
    // The number of pins comes from a question to the host, and without a callback the answer is
    // 0. With nothing bound, no statuses arrive either, which is why the event log stays empty.
    EXPECT_EQ(p->pin_count, 0);
    EXPECT_NE(fx->Record()->process, idle);  // recorded without telling anyone
    host.Run(256);
    EXPECT_EQ(p->process_calls, 4);
    EXPECT_TRUE(Entries(p, kLogEvent).empty());
    // The sound does not depend on the callback: the host has written the buffers and values into
    // the module's fields, and the process function works from those.
    EXPECT_EQ(fx->Buffer(kFixtureDspAudioOut)[63], 0.75f);
    for (const auto& c : Entries(p, kLogProcess)) EXPECT_EQ(c.clock, 0);  // every query answers 0
    EXPECT_TRUE(ottest::Record(fx).process_changes.empty());
    EXPECT_TRUE(ottest::Record(fx).statuses.empty());
    // The panel side works without a host too.
    ASSERT_NE(fx->Gui(), nullptr);
    fx->SetPanelInt(kPanelInt, 5);
    // The pin number arrives with the dispatcher call and is known even without a callback. The
    // value 5 has to be fetched from the host, so the panel reads 0 instead.
    EXPECT_EQ(fwtest::GuiProbe(fx->Gui())->update_number, kPanelInt);
    EXPECT_EQ(fwtest::GuiProbe(fx->Gui())->update_int, 0);
    host.Close();
    EXPECT_FALSE(host.IsOpen());
}

}  // namespace
