// DSP side of the text array: the Index input selects a slot of the store, the
// Index output carries the selection back, and the panel is told the selected
// text whenever the selection changes.
#ifndef LINEBANK_TEXT_ARRAY_MODULE_H
#define LINEBANK_TEXT_ARRAY_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "OTModule_base.h"
#include "TextSlotStore.h"

class TextArrayModule : public OTModule_base {
public:
    TextArrayModule(HostCallback host_callback, void* host_data);
    ~TextArrayModule() override;

    void Open() override;
    void Close() override;
    void OnPinUpdate(OTPin* pin) override;
    bool GetPinProperties(int number, OTPinProperties* p) override;
    void OnGuiMessage(int value, int byte_count, const char* bytes) override;

    void ProcessIndex(int32_t buffer_offset, int32_t sample_frames);
    void ProcessIndexStatic(int32_t buffer_offset, int32_t sample_frames);

    // DSP pin indexes.
    enum Pin : int32_t { kIndexIn = 0, kFileName, kIndexOut, kArraySize, kPinCount };

    // The Array Size setting as a slot count: truncated toward zero, at least
    // one slot; not-a-number counts as below one.
    static int32_t CapacityFromSetting(float array_size);

private:
    // Saves unsaved texts, then loads the file the File Name names at the
    // Array Size; a failed save shows why and leaves the slots as they are.
    void Reload();
    // Saves unsaved texts; false (and a message on Text Out) when that fails.
    bool SaveChanges();
    void ResolvePath();
    // What a message about a failed save names: the file, or that there is none.
    std::string SavePlace() const;
    // Makes room for a "d" message carrying a text of that length. Called
    // outside the process functions, which only copy into the room made.
    void ReserveMessage(size_t text_length);
    void SendDisplay(const char* text, size_t length);
    void SendLetter(char letter);
    // Shows a text of the module's own on Text Out.
    void ShowText(const std::string& text);

    // Pin variables, written by the host. Input, Write, Clear and Text Out
    // are the panel side's: their variables are declared, never read here;
    // File Name comes resolved from the host instead.
    const char* m_input = nullptr;
    float* m_index_in = nullptr;
    uint8_t m_write = 0;
    uint8_t m_clear = 0;
    const char* m_file_name = nullptr;
    TextSlotStore m_store;
    const char* m_text_out = nullptr;
    float* m_index_out = nullptr;
    int32_t m_last_shown = -1;
    float m_array_size = 20.0f;
    int32_t m_sleep_countdown = 0;

    char* m_message = nullptr;  // room for the "d" message
    size_t m_message_capacity = 0;
};

#endif  // LINEBANK_TEXT_ARRAY_MODULE_H
