#include "TextArrayModule.h"

#include <string.h>

#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "OTPinTable.h"
#include "TextArrayProtocol.h"

// ---------------------------------------------------------------- pins

namespace {

// In declaration order; the declaration number is the panel pin number.
const OTPinDeclaration kPins[] = {
    {"Input", DR_IN, DT_TEXT, nullptr, nullptr, IO_UI_COMMUNICATION},
    {"Index", DR_IN, DT_AUDIO, "0", nullptr, IO_LEVEL_INPUT},
    {"Write", DR_IN, DT_BOOL, nullptr, nullptr, IO_UI_COMMUNICATION},
    {"File Name", DR_IN, DT_TEXT, "rename_me.txt", "txt", IO_FILE_NAME},
    {"Clear", DR_IN, DT_BOOL, nullptr, nullptr, IO_UI_COMMUNICATION},
    {"Text Out", DR_OUT, DT_TEXT, nullptr, nullptr, IO_UI_COMMUNICATION},
    {"Index", DR_OUT, DT_AUDIO, nullptr, nullptr, 0},
    {"Array Size", DR_SETTING, DT_FLOAT, "20", nullptr, 0},
};

}  // namespace

bool TextArrayModule::GetPinProperties(int number, OTPinProperties* p) {
    void* const fields[] = {&m_input, &m_index_in, &m_write,     &m_file_name,
                            &m_clear, &m_text_out, &m_index_out, &m_array_size};
    return OTDeclarePin(kPins, number, fields, p);
}

// ---------------------------------------------------------------- life

namespace {
constexpr size_t kInitialMessageRoom = 256;
// Shown on Text Out, followed by the path, when the texts could not be saved.
const char kSaveFailedPrefix[] = "linebank: cannot save ";
const char kEmptyDisplay[2] = {linebank::kDisplay, '\0'};
}  // namespace

TextArrayModule::TextArrayModule(HostCallback host_callback, void* host_data)
    : OTModule_base(host_callback, host_data) {}

TextArrayModule::~TextArrayModule() { delete[] m_message; }

void TextArrayModule::Open() {
    OTModule_base::Open();
    SetProcessFunction<&TextArrayModule::ProcessIndex>();
    SendLetter(linebank::kDspOpened);
    m_store.reset(m_store.capacity());
    ReserveMessage(kInitialMessageRoom - 2);
}

void TextArrayModule::Close() {
    SendLetter(linebank::kDspClosing);
    // Give the panel time to stop sending commands before the file is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Only what changed since the last load or save is written back: a file
    // that was only read keeps everything it holds, parsed or not.
    if (!m_store.hasSlots() || !m_store.hasUnsavedChanges()) return;
    if (m_store.path()[0] == '\0') ResolvePath();
    if (m_store.save()) return;
    // The last chance for the texts: a recovery file, and the panel says where.
    std::string where;
    const bool rescued = m_store.saveRecovery(&where);
    try {
        ShowText(std::string(kSaveFailedPrefix) + SavePlace() +
                 (rescued ? "; the texts were saved to " + where : " nor a recovery file; the texts are lost"));
    } catch (...) {
        // no memory for the message
    }
}

int32_t TextArrayModule::CapacityFromSetting(float array_size) {
    if (!(array_size >= 1.0f)) return 1;  // below one, negative or not a number
    if (array_size >= static_cast<float>(TextSlotStore::kMaxCapacity)) return TextSlotStore::kMaxCapacity;
    return static_cast<int32_t>(array_size);
}

// ---------------------------------------------------------------- pin updates

void TextArrayModule::ResolvePath() {
    char* path = m_store.pathBuffer();
    ResolveFileName(kFileName, path, TextSlotStore::kPathCapacity);
    path[TextSlotStore::kPathCapacity - 1] = '\0';
}

std::string TextArrayModule::SavePlace() const {
    // The host resolves a name to a full path; an empty one names no file.
    return m_store.path()[0] != '\0' ? std::string(m_store.path()) : std::string("the texts (no file is named)");
}

bool TextArrayModule::SaveChanges() {
    if (!m_store.hasSlots() || !m_store.hasUnsavedChanges()) return true;
    // Texts written before any file was named go to the first one named.
    if (m_store.path()[0] == '\0') ResolvePath();
    if (m_store.save()) return true;
    try {
        ShowText(std::string(kSaveFailedPrefix) + SavePlace() +
                 "; the texts are kept here and saved at the next change or at close");
    } catch (...) {
        // no memory for the message
    }
    return false;
}

void TextArrayModule::Reload() {
    // Texts written from the panel belong to the file they were written for:
    // they must reach it before another load replaces them. While that fails
    // they stay in the slots, with their file, and the next change tries again.
    if (!SaveChanges()) return;
    ResolvePath();
    m_store.reset(CapacityFromSetting(m_array_size));
    m_store.load();
    ReserveMessage(m_store.longestText());
}

void TextArrayModule::OnPinUpdate(OTPin* pin) {
    const int32_t index = pin->Index();
    // A new file name loads that file; a new size passes the entries through
    // the file, so that growing keeps them all and shrinking drops those
    // beyond the new size.
    if (index == kFileName || index == kArraySize) Reload();

    const bool streaming = GetPin(kIndexIn)->Status() == PS_STREAMING || GetPin(kFileName)->Status() == PS_STREAMING;
    GetPin(kIndexOut)->TransmitStatus(SampleClock(), streaming ? PS_STREAMING : PS_ONE_CHANGE);
    if (streaming) {
        SetProcessFunction<&TextArrayModule::ProcessIndex>();
    } else {
        m_sleep_countdown = BlockSize();
        SetProcessFunction<&TextArrayModule::ProcessIndexStatic>();
    }
}

// ---------------------------------------------------------------- panel messages

void TextArrayModule::OnGuiMessage(int, int byte_count, const char* bytes) {
    const linebank::MessageView message = linebank::ReadMessage(bytes, byte_count);
    switch (message.letter) {
        case linebank::kClear:
            SendDisplay("", 0);
            m_store.clear();
            break;
        case linebank::kWrite:
            m_store.writeSelected(message.text, message.length);
            ReserveMessage(message.length);
            SendDisplay(message.text, message.length);
            break;
        default: break;  // not a command of this module
    }
}

void TextArrayModule::ReserveMessage(size_t text_length) {
    const size_t limit = static_cast<size_t>(INT32_MAX) - 2;
    if (text_length > limit) text_length = limit;
    const size_t needed = text_length + 2;
    if (needed <= m_message_capacity) return;
    char* room = new (std::nothrow) char[needed];
    if (room == nullptr) return;  // texts that do not fit are shown cut short
    delete[] m_message;
    m_message = room;
    m_message_capacity = needed;
}

void TextArrayModule::SendDisplay(const char* text, size_t length) {
    if (m_message_capacity < 2) {
        SendToGui(sizeof kEmptyDisplay, kEmptyDisplay);
        return;
    }
    if (length > m_message_capacity - 2) length = m_message_capacity - 2;
    m_message[0] = linebank::kDisplay;
    memcpy(m_message + 1, text, length);
    m_message[length + 1] = '\0';
    SendToGui(static_cast<int32_t>(length + 2), m_message);
}

void TextArrayModule::ShowText(const std::string& text) {
    ReserveMessage(text.size());
    SendDisplay(text.data(), text.size());
}

void TextArrayModule::SendLetter(char letter) {
    const char message[2] = {letter, '\0'};
    SendToGui(sizeof message, message);
}

// ---------------------------------------------------------------- processing

void TextArrayModule::ProcessIndex(int32_t buffer_offset, int32_t sample_frames) {
    const float* index_in = m_index_in + buffer_offset;
    float* index_out = m_index_out + buffer_offset;
    const double slots = m_store.hasSlots() ? static_cast<double>(m_store.capacity()) : 0.0;
    int32_t selected = m_store.selected();

    for (int32_t i = 0; i < sample_frames; ++i) {
        const float volts = index_in[i] * 10.0f;
        // Rounded half up, truncated toward zero; tested before converting so
        // that a level out of range (or not a number) keeps the selection.
        const double k = static_cast<double>(volts) + 0.5;
        if (k > -1.0 && k < slots) selected = static_cast<int32_t>(k);
        index_out[i] = static_cast<float>(selected) * 0.1f;
    }

    m_store.select(selected);
    if (selected != m_last_shown) {
        m_last_shown = selected;
        const char* text = m_store.selectedText();
        SendDisplay(text, strlen(text));
    }
}

void TextArrayModule::ProcessIndexStatic(int32_t buffer_offset, int32_t sample_frames) {
    ProcessIndex(buffer_offset, sample_frames);
    CountDownToSleep(m_sleep_countdown, sample_frames);
}
