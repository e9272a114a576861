// Both sides' message handlers of linebank and levelgrab, fed through the
// host's message path: fuzzed messages to each DSP side (as from its panel)
// and to each panel side (as from its DSP side), mixed with process blocks and
// with writes and clears made on linebank's panel, whose results are checked.
//
// Input: a sequence of operations, each an operation byte, a length byte and
// that many message bytes.
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "othost/host.h"

namespace {

// linebank: declaration numbers, and the DSP index of the Index input.
enum PanelPin : int32_t { kInput = 0, kWrite = 2, kFileName = 3, kClear = 4, kTextOut = 5, kArraySize = 7 };
enum Pin : int32_t { kIndexIn = 0 };
// levelgrab: declaration number of the panel value.
constexpr int32_t kValue = 1;
constexpr int32_t kBlock = 64;

// The text a panel shows for a "d" message: the bytes after the letter, up to
// a NUL or the end of the message.
std::string DisplayedText(const std::string& message) {
    const std::string text = message.substr(1);
    return text.substr(0, text.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static othost::Library& linebank = otfuzz::Deliverable("linebank");
    static othost::Library& levelgrab = otfuzz::Deliverable("levelgrab");
    const std::filesystem::path folder = otfuzz::FreshDir("messages");
    otfuzz::WriteFile(folder / "bank.txt", "first;\r\nsecond;\r\n;\r\nfourth\r\nline;\r\n");

    othost::Host host(44100.0f, kBlock);
    host.SetBaseFolder(folder.string());
    std::string error;
    othost::Instance* bank = host.Add(linebank, "bank", &error);
    othost::Instance* level = host.Add(levelgrab, "level", &error);
    otfuzz::Check(bank != nullptr && level != nullptr, "instances created");
    bank->SetText(kFileName, "bank.txt");
    bank->SetFloat(kArraySize, 6.0f);
    otfuzz::Check(host.Open(&error), "host opened");
    host.RunBlock(kBlock);

    // Whether linebank's panel takes commands: told so by the DSP side's
    // "O" at open, and changed by fuzzed "O" and "s" messages.
    bool panel_sends = true;
    size_t at = 0;
    while (at + 1 < size) {
        const uint8_t op = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const std::string message(reinterpret_cast<const char*>(data) + at + 2, length);
        at += 2 + length;
        switch (op % 7) {
            case 0: bank->SendGuiMessage(message); break;
            case 1:
                bank->SendDspMessage(message);
                if (!message.empty() && message[0] == 'O') panel_sends = true;
                if (!message.empty() && message[0] == 's') panel_sends = false;
                if (!message.empty() && message[0] == 'd')
                    otfuzz::Check(bank->PanelText(kTextOut) == DisplayedText(message), "linebank panel shows the text");
                break;
            case 2: level->SendGuiMessage(message); break;
            case 3:
                level->SendDspMessage(message);
                if (!message.empty() && message[0] == 'd')
                    otfuzz::Check(!std::isnan(level->PanelFloat(kValue)), "levelgrab panel value is a number");
                break;
            case 4: {
                // A block with a new selection, and a level for levelgrab from the message.
                bank->SetAudio(kIndexIn, static_cast<float>(length % 8) / 10.0f);
                float sample = 0.0f;
                if (message.size() >= sizeof sample) std::memcpy(&sample, message.data(), sizeof sample);
                level->SetAudio(0, sample);
                host.RunBlock(kBlock);
                break;
            }
            case 5: {
                // A write from linebank's panel: the DSP side stores the text
                // and sends it back to be shown.
                bank->SetPanelText(kInput, message);
                bank->SetPanelInt(kWrite, 1);
                bank->SetPanelInt(kWrite, 0);
                if (panel_sends)
                    otfuzz::Check(bank->PanelText(kTextOut) == message.substr(0, message.find('\0')),
                                  "a text written from the panel is shown");
                break;
            }
            default:
                bank->SetPanelInt(kClear, 1);
                bank->SetPanelInt(kClear, 0);
                if (panel_sends) otfuzz::Check(bank->PanelText(kTextOut).empty(), "a clear empties the display");
                break;
        }
    }
    host.Close();
    return 0;
}
