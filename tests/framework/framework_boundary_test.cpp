// The framework at the binary boundary: the two exports, the records a new
// instance hands back, the dispatcher opcodes of both sides, and the panel
// side's pin access and messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "framework_rig.h"

namespace {

using fwtest::Dispatch;
using fwtest::GuiProbe;
using fwtest::Probe;
using fwtest::RawHost;
using fwtest::Tell;

// Plays the host by hand: the tests call the exports themselves and work on the raw records, while
// the host's side of the talk ends up in raw.calls. Nothing here closes a record, so each test has
// to send MD_CLOSE or GD_CLOSE to what it made while the library is still loaded, because the
// record's dispatcher is code inside that library. Members are destroyed in reverse order, so raw
// outlives both libraries.
class Boundary : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps GoogleTest from running the test body, which is why the tests
    // use fixture and bare without checking them again.
    void SetUp() override {
        fixture = fwtest::LoadFixture();
        bare = fwtest::LoadBare();
        ASSERT_NE(fixture, nullptr);
        ASSERT_NE(bare, nullptr);
    }
    // The export returns an untyped pointer and the role alone decides which record stands behind
    // it, so role and cast must stay in step. GoogleTest's ASSERT macros need a function returning
    // void, so a refusal comes back as null and the caller has to assert on it.
    ModuleRecord* MakeDsp(othost::Library& library, void* host_data = nullptr) {
        return static_cast<ModuleRecord*>(library.MakeModule()(0, OT_ROLE_DSP, &RawHost::Callback, host_data));
    }
    // Works on the fixture library only; the bare one is expected to refuse role 2. The callback
    // is a parameter so that a panel can also be made with a null one, as
    // PanelReadsOfMissingAnswersAreEmpty does.
    GuiRecord* MakeGui(HostCallback callback = &RawHost::Callback, void* host_data = nullptr) {
        return static_cast<GuiRecord*>(fixture->MakeModule()(0, OT_ROLE_GUI, callback, host_data));
    }
    RawHost raw;
    std::unique_ptr<othost::Library> fixture, bare;
};

// ---------------------------------------------------------------- exports

TEST_F(Boundary, GetModulePropertiesAnswersOnlyModuleZero) {
    struct Case {
        othost::Library* library;
        bool version_on_refusal;  // sdk_version written before the number is looked at
        int32_t sdk_version;
        const char* name;
        const char* id;
        bool writes_flags;
    };
    // The two libraries differ in what a refusal leaves behind: the first has already stored 2120
    // in sdk_version when it rejects the number, the second has touched nothing. They differ on
    // success too, as only the second writes flags.
    const Case cases[] = {{fixture.get(), true, 2120, "fixture", "test fixture module", false},
                          {bare.get(), false, 2230, "fixture bare", "fixture bare 2230", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleProperties sentinel;
        // Filling the structure with 0xCD makes every write visible. After a refused call the
        // whole structure is compared with this pattern, so a stray write to any field fails the
        // test and not just one to a field somebody thought of checking.
        std::memset(&sentinel, 0xCD, sizeof sentinel);
        for (int32_t index : {1, -1, 7}) {
            ModuleProperties props = sentinel;
            EXPECT_EQ(c.library->GetModuleProperties()(index, &props), 0);
            ModuleProperties expected = sentinel;
            if (c.version_on_refusal) expected.sdk_version = c.sdk_version;
            EXPECT_EQ(std::memcmp(&props, &expected, sizeof props), 0) << "index " << index;
        }
        ModuleProperties props = sentinel;
        ASSERT_EQ(c.library->GetModuleProperties()(0, &props), 1);
        EXPECT_STREQ(props.name, c.name);
        EXPECT_STREQ(props.id, c.id);
        EXPECT_NE(std::strchr(props.about, '\n'), nullptr);
        EXPECT_EQ(props.sdk_version, c.sdk_version);
        // A successful call still leaves some fields alone: reserved keeps the 0xCD pattern in
        // both libraries, and flags keeps it in the one that does not write them. A host therefore
        // has to set these fields itself before it asks.
        EXPECT_EQ(props.reserved, sentinel.reserved);
        EXPECT_EQ(props.flags, c.writes_flags ? 0x100 : sentinel.flags);
    }
}

TEST_F(Boundary, MakeModuleRefusesOtherNumbersAndRoles) {
    struct Case {
        othost::Library* library;
        int32_t index, role;
    };
    // The rows break one argument at a time where they can: a wrong number with a role that is
    // otherwise accepted, then number 0 with roles 0, 3 and -1. The row for bare with number 0 and
    // role 2 shows that a valid role is still refused by a module that has no panel side.
    const Case cases[] = {{fixture.get(), 1, 1}, {fixture.get(), -1, 1}, {fixture.get(), 1, 2}, {fixture.get(), 0, 0},
                          {fixture.get(), 0, 3}, {fixture.get(), 0, -1}, {bare.get(), 0, 2},    {bare.get(), 1, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.library->MakeModule()(c.index, c.role, &RawHost::Callback, nullptr), nullptr)
            << c.library->Stem() << " index " << c.index << " role " << c.role;
    }
    // A refusal must come before the module talks to the host, so the callback that was passed in
    // stays unused.
    EXPECT_TRUE(raw.calls.empty());
}

// ---------------------------------------------------------------- records

TEST_F(Boundary, FreshModuleRecord) {
    int host_data = 0;
    struct Case {
        othost::Library* library;
        int32_t magic;
    };
    // Two records are made from each library, so the checks can tell what is shared from what is
    // not: dispatcher, process and event are code and must be equal, whereas instance must differ.
    // The second record gets null host data, which shows that the pointer is stored per record and
    // not kept in a global.
    for (const Case& c : {Case{fixture.get(), 0x12345678}, Case{bare.get(), 0x0BA2E001}}) {
        SCOPED_TRACE(c.library->Stem());
        ModuleRecord* rec = MakeDsp(*c.library, &host_data);
        ModuleRecord* other = MakeDsp(*c.library, nullptr);
        ASSERT_NE(rec, nullptr);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(rec->magic, c.magic);
        EXPECT_EQ(rec->version, 1);
        EXPECT_EQ(rec->host_data, &host_data);
        EXPECT_NE(rec->instance, nullptr);
        EXPECT_NE(rec->instance, other->instance);
        EXPECT_EQ(rec->reserved1, 0);
        EXPECT_NE(rec->dispatcher, nullptr);
        EXPECT_EQ(rec->dispatcher, other->dispatcher);
        EXPECT_NE(rec->process, nullptr);
        EXPECT_EQ(rec->process, other->process);
        EXPECT_NE(rec->event, nullptr);
        EXPECT_EQ(rec->event, other->event);
        for (int32_t word : rec->reserved2) EXPECT_EQ(word, 0);
        EXPECT_EQ(rec->sample_rate, 44100.0f);
        EXPECT_EQ(rec->block_size, 1024);
        EXPECT_EQ(other->host_data, nullptr);

        // The process function before open does nothing, with any arguments.
        rec->process(rec->instance, 0, 64);
        // Offset -5 and 100000 frames lie far outside the default block of 1024, and no pin has
        // been given a buffer yet. The idle function may therefore not touch any sample or count
        // the call.
        rec->process(rec->instance, -5, 100000);
        EXPECT_EQ(Probe(rec)->process_calls, 0);
        EXPECT_EQ(Probe(rec)->log_count, 0);
        // Creating and the idle process make no host call.
        EXPECT_TRUE(raw.calls.empty());

        EXPECT_EQ(Dispatch(rec, MD_CLOSE), 1);
        EXPECT_EQ(Dispatch(other, MD_CLOSE), 1);
    }
}

TEST_F(Boundary, FreshGuiRecord) {
    int host_data = 0;
    GuiRecord* gui = MakeGui(&RawHost::Callback, &host_data);
    ASSERT_NE(gui, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(gui->magic), 0x4F54504Du);
    // Compares the same number as bytes in memory: 0x4F54504D is stored low byte first as 4D 50 54
    // 4F, which reads "MPTO". The check fixes the byte order a host sees when it looks at the
    // first four bytes of the record.
    EXPECT_EQ(std::memcmp(&gui->magic, "MPTO", 4), 0);
    EXPECT_EQ(gui->version, 1);
    EXPECT_NE(gui->dispatcher, nullptr);
    EXPECT_EQ(gui->host_data, &host_data);
    EXPECT_NE(gui->instance, nullptr);
    for (int32_t word : gui->reserved) EXPECT_EQ(word, 0);
    EXPECT_TRUE(raw.calls.empty());
    EXPECT_EQ(Dispatch(gui, GD_CLOSE), 1);
}

// ---------------------------------------------------------------- dispatchers

TEST_F(Boundary, UnknownOpcodesAnswerZeroAndChangeNothing) {
    ModuleRecord* rec = MakeDsp(*fixture);
    GuiRecord* gui = MakeGui();
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(gui, nullptr);
    // Copies of both records taken before the first opcode. Comparing all their bytes at the end
    // catches an opcode that answers 0 but still changes the sample rate, the block size or a
    // function pointer.
    const ModuleRecord rec_before = *rec;
    const GuiRecord gui_before = *gui;

    std::vector<int32_t> dsp_opcodes = {4, 5, 9, 11, 14, 15, 20, 99, -1, 0x7FFFFFFF};
#ifndef OT_DIAGNOSTICS
    // Reserved opcodes: a diagnostic build stops on them instead.
    dsp_opcodes.push_back(7);
    dsp_opcodes.push_back(10);
#endif
    for (int32_t opcode : dsp_opcodes) {
        // The cell is handed over as the pointer argument, together with a non-zero index, value
        // and float. An opcode that was handled by mistake would have something to work with, and
        // a write through the pointer would destroy the pattern.
        int32_t cell = 0x5A5A5A5A;
        EXPECT_EQ(Dispatch(rec, opcode, 3, 4, &cell, 1.0f), 0) << "opcode " << opcode;
        EXPECT_EQ(cell, 0x5A5A5A5A) << "opcode " << opcode;
    }
    // MD_NOTIFY is routed to hooks that do nothing.
    EXPECT_EQ(Dispatch(rec, MD_NOTIFY, 0), 0);
    EXPECT_EQ(Dispatch(rec, MD_NOTIFY, 3), 0);
    EXPECT_EQ(std::memcmp(rec, &rec_before, sizeof rec_before), 0);

    for (int32_t opcode : {2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 99, -1}) {
        int32_t cell = 0x5A5A5A5A;
        EXPECT_EQ(Dispatch(gui, opcode, 3, 4, &cell, 1.0f), 0) << "panel opcode " << opcode;
        EXPECT_EQ(cell, 0x5A5A5A5A) << "panel opcode " << opcode;
    }
    EXPECT_EQ(std::memcmp(gui, &gui_before, sizeof gui_before), 0);
    // The three counters start at zero and count calls, so a sum of zero shows that none of the
    // panel hooks ran.
    EXPECT_EQ(GuiProbe(gui)->opens + GuiProbe(gui)->pin_updates + GuiProbe(gui)->messages, 0);
    EXPECT_EQ(Probe(rec)->log_count, 0);
    EXPECT_TRUE(raw.calls.empty());

    EXPECT_EQ(Dispatch(rec, MD_CLOSE), 1);
    EXPECT_EQ(Dispatch(gui, GD_CLOSE), 1);
}

// Two sets of values tell the record from a private copy. The opcodes first store 48000 and 256,
// then the test overwrites the record with 22050 and 77 before it opens the module. If the
// framework had kept the opcode values elsewhere, the probe would report 48000 and 256 at open.
TEST_F(Boundary, SampleRateAndBlockSizeLiveInTheRecord) {
    ModuleRecord* rec = MakeDsp(*fixture);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(Dispatch(rec, MD_SET_SAMPLE_RATE, 0, 0, nullptr, 48000.0f), 0);
    EXPECT_EQ(Dispatch(rec, MD_SET_BLOCK_SIZE, 0, 256), 0);
    EXPECT_EQ(rec->sample_rate, 48000.0f);
    EXPECT_EQ(rec->block_size, 256);
    // What the base class reads back is the record.
    rec->sample_rate = 22050.0f;
    rec->block_size = 77;
    EXPECT_EQ(Dispatch(rec, MD_OPEN), 0);
    EXPECT_EQ(Probe(rec)->sample_rate_at_open, 22050.0f);
    EXPECT_EQ(Probe(rec)->block_size_at_open, 77);
    Dispatch(rec, MD_CLOSE);
}

TEST_F(Boundary, ProcessReferenceDescriptorIsSharedAndNamesTheInstanceAskedLast) {
    ModuleRecord* a = MakeDsp(*fixture);
    ModuleRecord* b = MakeDsp(*fixture);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The dispatcher's integer answer carries a pointer here. The descriptor must be checked
    // before b is asked, because both instances hand out the same one: after the next request
    // from_a->address names b's reference.
    auto* from_a = reinterpret_cast<ProcessReference*>(Dispatch(a, MD_GET_PROCESS_REFERENCE));
    ASSERT_NE(from_a, nullptr);
    EXPECT_EQ(from_a->one, 1);
    EXPECT_EQ(from_a->size, static_cast<int32_t>(sizeof(ProcessFunction)));
    EXPECT_EQ(from_a->address, Probe(a)->process_reference);
    EXPECT_EQ(from_a->zero, 0);

    auto* from_b = reinterpret_cast<ProcessReference*>(Dispatch(b, MD_GET_PROCESS_REFERENCE));
    EXPECT_EQ(from_b, from_a);
    EXPECT_EQ(from_b->address, Probe(b)->process_reference);
    EXPECT_NE(Probe(a)->process_reference, Probe(b)->process_reference);

    // The reference is the process function in force, before and after open.
    const ProcessFunction idle = b->process;
    // The address leads to the place where the function pointer is stored, not to the function,
    // hence the extra dereference. The descriptor is not requested again after open, and still
    // yields the new function, so a host may keep the address and follow later changes through it.
    EXPECT_EQ(*static_cast<ProcessFunction*>(from_b->address), idle);
    Dispatch(b, MD_OPEN);
    EXPECT_NE(b->process, idle);
    EXPECT_EQ(*static_cast<ProcessFunction*>(from_b->address), b->process);

    Dispatch(a, MD_CLOSE);
    Dispatch(b, MD_CLOSE);
}

TEST_F(Boundary, PinDeclarationPastTheLastAnswersZeroAndWritesNothing) {
    ModuleRecord* rec = MakeDsp(*fixture);
    ASSERT_NE(rec, nullptr);
    // Eleven pins are declared, numbers 0 to 10, so 11 is the first number past the end. A host
    // can count the pins by asking upwards until the answer is 0, which works only if that answer
    // is reliable.
    for (int32_t number : {int32_t{kFixtureDeclarations}, int32_t{kFixtureDeclarations + 1}, 1000, -1}) {
        OTPinProperties p;
        std::memset(&p, 0xAB, sizeof p);
        OTPinProperties untouched = p;
        EXPECT_EQ(Dispatch(rec, MD_GET_PIN_PROPERTIES, number, 0, &p), 0) << number;
        EXPECT_EQ(std::memcmp(&p, &untouched, sizeof p), 0) << number;
    }
    OTPinProperties last{};
    EXPECT_EQ(Dispatch(rec, MD_GET_PIN_PROPERTIES, kFixtureDeclarations - 1, 0, &last), 1);
    EXPECT_STREQ(last.name, "More");
    // The number is valid here and only the destination is missing; that must answer 0 too instead
    // of writing through null.
    EXPECT_EQ(Dispatch(rec, MD_GET_PIN_PROPERTIES, 0, 0, nullptr), 0);
    Dispatch(rec, MD_CLOSE);
}

TEST_F(Boundary, AddEventHandsTheHostACompleteRecord) {
    ModuleRecord* rec = MakeDsp(*fixture);
    ASSERT_NE(rec, nullptr);
    raw.clock = 500;
    Tell(rec, "run 0");  // at the current clock: allowed
    Tell(rec, "run 25");
    // Delays count from the current clock: with the clock at 500, "run 0" must give time stamp 500
    // and "run 25" must give 525. The module has not been opened, so scheduling may not depend on
    // MD_OPEN.
    std::vector<Event> added;
    for (const auto& c : raw.calls)
        if (c.opcode == HC_ADD_EVENT) added.push_back(c.event);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].time_stamp, 500);
    EXPECT_EQ(added[1].time_stamp, 525);
    // The fields that an EV_RUN_FUNCTION event does not use must be zero, and next must be null,
    // so that the host never receives leftover stack contents as a value or as a link to another
    // event.
    for (const Event& e : added) {
        EXPECT_EQ(e.event_type, EV_RUN_FUNCTION);
        EXPECT_EQ(e.int_value, 0);
        EXPECT_EQ(e.int_value2, 0);
        EXPECT_NE(e.ptr_value, nullptr);
        EXPECT_EQ(e.next, nullptr);
    }
    Dispatch(rec, MD_CLOSE);
}

// ---------------------------------------------------------------- panel side

TEST_F(Boundary, PanelOpenFlagIsTrueOnlyForIndexOne) {
    GuiRecord* gui = MakeGui();
    ASSERT_NE(gui, nullptr);
    // Index 1 comes first and again last. The sequence of flags 1, 0, 0, 0, 1 shows that each open
    // works out the flag afresh, and that neither a true nor a false result sticks.
    const struct { int32_t index, flag; } cases[] = {{1, 1}, {0, 0}, {2, 0}, {-1, 0}, {1, 1}};
    int32_t opens = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(Dispatch(gui, GD_OPEN, c.index), 0);
        EXPECT_EQ(GuiProbe(gui)->open_flag, c.flag) << "index " << c.index;
        EXPECT_EQ(GuiProbe(gui)->opens, ++opens);
    }
    Dispatch(gui, GD_CLOSE);
}

TEST_F(Boundary, PanelWritesCarryTheirArguments) {
    GuiRecord* gui = MakeGui();
    ASSERT_NE(gui, nullptr);
    // Each kind of write uses one slot of the call and must leave the others at zero: a float
    // travels in opt, an integer in value, a text through the pointer. The value -70000 does not
    // fit in 16 bits, so it also shows that integers pass at full width.
    const struct {
        const char* command;
        int32_t opcode, index, value;
        float opt;
        const char* text;  // the text sent; null: not a text write
    } cases[] = {
        {"set-float 8 2.5", GH_SET_PIN_VALUE, 8, 0, 2.5f, nullptr},
        {"set-int 6 3", GH_SET_PIN_VALUE, 6, 3, 0.0f, nullptr},
        {"set-int 6 -70000", GH_SET_PIN_VALUE, 6, -70000, 0.0f, nullptr},
        {"set-text 5 take two", GH_SET_PIN_TEXT, 5, 0, 0.0f, "take two"},
        {"set-text 5", GH_SET_PIN_TEXT, 5, 0, 0.0f, ""},  // no text: an empty one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Without clearing the log, calls[0] would still be the call made by the first command.
        raw.calls.clear();
        Tell(gui, c.command);
        ASSERT_EQ(raw.calls.size(), 1u);
        const fwtest::RawCall& call = raw.calls[0];
        EXPECT_EQ(call.record, gui);
        EXPECT_EQ(call.opcode, c.opcode);
        EXPECT_EQ(call.index, c.index);
        EXPECT_EQ(call.value, c.value);
        EXPECT_EQ(call.opt, c.opt);
        if (c.text != nullptr) {
            ASSERT_TRUE(call.ptr_text_known) << "a text write must never send a null text";
            EXPECT_EQ(call.text, c.text);
        }
    }
    Dispatch(gui, GD_CLOSE);
}

TEST_F(Boundary, PanelReadsOfMissingAnswersAreEmpty) {
    // A host that answers 0 to everything, and no host at all.
    for (HostCallback callback : {HostCallback{&RawHost::Callback}, HostCallback{nullptr}}) {
        GuiRecord* gui = MakeGui(callback);
        ASSERT_NE(gui, nullptr);
        // Stale contents are planted first. Otherwise the zeros expected below could simply be the
        // probe's initial state, and a panel that skipped the read would pass.
        std::snprintf(GuiProbe(gui)->update_text, kProbeText, "stale");
        GuiProbe(gui)->update_int = 99;
        GuiProbe(gui)->update_float = 9.0f;
        EXPECT_EQ(Dispatch(gui, GD_PIN_UPDATE, 4), 0);
        EXPECT_EQ(GuiProbe(gui)->update_number, 4);
        EXPECT_STREQ(GuiProbe(gui)->update_text, "");
        EXPECT_EQ(GuiProbe(gui)->update_int, 0);
        EXPECT_EQ(GuiProbe(gui)->update_float, 0.0f);
        Dispatch(gui, GD_CLOSE);
    }
}

// ---------------------------------------------------------------- through the host

class PanelThroughHost : public ::testing::Test {
protected:
    void SetUp() override {
        fixture = fwtest::LoadFixture();
        ASSERT_NE(fixture, nullptr);
        fx = fwtest::AddOrFail(host, *fixture, "fx");
        ASSERT_NE(fx, nullptr);
        ASSERT_NE(fx->Gui(), nullptr);
        fwtest::OpenOrFail(host);
        // One block is run before any test starts, so that the initial pin statuses are already
        // delivered and later changes in pin_updates come from the test itself.
        host.Run(64);
        dsp = Probe(fx);
        gui = GuiProbe(fx->Gui());
    }
    // Declared before host so that it is destroyed after it: the module's code has to stay loaded
    // for as long as the host may still call into the instance.
    std::unique_ptr<othost::Library> fixture;
    ottest::RecordingHost host{44100.0f, 64};
    othost::Instance* fx = nullptr;
    FixtureProbe* dsp = nullptr;
    FixtureGuiProbe* gui = nullptr;
};

TEST_F(PanelThroughHost, PinUpdatesNameTheDeclarationNumber) {
    EXPECT_EQ(gui->opens, 1);
    EXPECT_EQ(gui->open_flag, 1);

    fx->SetPanelInt(kPanelInt, 42);
    EXPECT_EQ(gui->update_number, kPanelInt);
    EXPECT_EQ(gui->update_int, 42);

    fx->SetPanelText(kPanelText, "a panel text");
    EXPECT_EQ(gui->update_number, kPanelText);
    EXPECT_STREQ(gui->update_text, "a panel text");

    // A pin on both sides: declaration 8 on the panel, DSP pin 6 in events.
    const int32_t updates_before = dsp->pin_updates;
    fx->SetPanelFloat(kShared, 0.75f);
    EXPECT_EQ(gui->update_number, kShared);
    EXPECT_EQ(gui->update_float, 0.75f);
    // The host writes the module's field during SetPanelFloat itself. Only the status event waits
    // for the next run, which is why the value is checked before host.Run and the update count
    // after it.
    EXPECT_EQ(dsp->shared, 0.75f);
    host.Run(64);
    ASSERT_EQ(dsp->pin_updates, updates_before + 1);  // panel-only pins told the DSP side nothing
    const auto updates = fwtest::Entries(dsp, kLogPinUpdate);
    EXPECT_EQ(updates.back().a, 6);
    EXPECT_EQ(updates.back().b, PS_ONE_CHANGE);
    EXPECT_EQ(gui->pin_updates, 3);
}

TEST_F(PanelThroughHost, PanelWritesReachTheHostAndTheDspField) {
    fx->SendDspMessage("set-float 8 2.5");
    fx->SendDspMessage("set-int 6 3");
    fx->SendDspMessage("set-text 5");
    // The numbers in the commands are declaration numbers: 8 is kShared, 6 is kPanelInt and 5 is
    // kPanelText. No block is run in between, so the writes must have reached the host, and the
    // DSP field, by the time SendDspMessage returns.
    ASSERT_EQ(ottest::Record(fx).panel_changes.size(), 3u);
    EXPECT_EQ(ottest::Record(fx).panel_changes[0].pin, kShared);
    EXPECT_EQ(ottest::Record(fx).panel_changes[0].int_value, 0);
    EXPECT_EQ(ottest::Record(fx).panel_changes[0].float_value, 2.5f);
    EXPECT_EQ(ottest::Record(fx).panel_changes[1].pin, kPanelInt);
    EXPECT_EQ(ottest::Record(fx).panel_changes[1].int_value, 3);
    EXPECT_EQ(ottest::Record(fx).panel_changes[1].float_value, 0.0f);
    EXPECT_EQ(ottest::Record(fx).panel_changes[2].pin, kPanelText);
    EXPECT_EQ(ottest::Record(fx).panel_changes[2].text, "");
    EXPECT_EQ(fx->PanelFloat(kShared), 2.5f);
    EXPECT_EQ(fx->PanelInt(kPanelInt), 3);
    EXPECT_EQ(dsp->shared, 2.5f);
}

TEST_F(PanelThroughHost, MessagesAreCopiedAndDeliveredAfterTheSendingCall) {
    // Panel -> DSP "ping"; the DSP side answers "echo:ping" to the panel. Both
    // senders scribble over their buffers as soon as the send returns.
    fx->SendDspMessage("send ping");
    ASSERT_EQ(ottest::Record(fx).to_dsp.size(), 1u);
    EXPECT_EQ(ottest::Record(fx).to_dsp[0].bytes, std::string("ping", 5));  // the count includes the zero
    ASSERT_EQ(ottest::Record(fx).to_gui.size(), 1u);
    // Nine characters and the closing zero make 10 bytes. Comparing with an explicit length
    // includes the zero, which a comparison as a C string would miss.
    EXPECT_EQ(ottest::Record(fx).to_gui[0].bytes, std::string("echo:ping", 10));
    EXPECT_EQ(gui->messages, 1);
    EXPECT_EQ(gui->message_bytes, 10);
    EXPECT_STREQ(gui->message, "echo:ping");

    // The same from the DSP side's own call, and from inside a run.
    fx->SendGuiMessage("hello");
    const int32_t at = host.Clock() + 10;
    fx->At(at, [this] { fx->SendGuiMessage("later"); });
    host.Run(64);
    ASSERT_EQ(ottest::Record(fx).to_gui.size(), 3u);
    EXPECT_EQ(ottest::Record(fx).to_gui[2].clock, at);
    EXPECT_STREQ(gui->message, "echo:later");
    EXPECT_EQ(gui->messages, 3);
    // The echo is sent while the DSP side is still handling the incoming message. The host has to
    // hold it back until that call has returned; delivering it at once would enter the library a
    // second time and raise this counter.
    EXPECT_EQ(*dsp->nested_calls, 0) << "the host entered the library from inside one of its calls";
}

}  // namespace
