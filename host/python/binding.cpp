// The native part of the Python package othost: one module library driven
// through the host core on numpy arrays, patches run by the patch runner, and
// WAV files read for comparison. Audio is processed with the interpreter's
// lock released; each module object serialises its own calls.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "othost/host.h"
#include "othost/library.h"
#include "render/patch.h"
#include "render/renderer.h"
#include "render/wav.h"

namespace py = pybind11;

namespace othost::python {

// A user's mistake, raised in Python as othost.OthostError with the text the
// command line prints for it.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Runs `work` with the interpreter's lock released. The lock is taken back in
// plain code, not in a destructor: a thread that takes it back while the
// interpreter exits is ended there by an unwind, which a destructor (always
// noexcept) would turn into an abort of the whole program.
template <typename Work>
void WithoutGil(Work&& work) {
    PyThreadState* state = PyEval_SaveThread();
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
}

// Warnings of data that did not reach its file (othost.SaveWarning).
PyObject* g_save_warning = nullptr;

// Says each failed save as a Python warning; the interpreter's lock is held.
void WarnOfFailedSaves(const std::vector<render::FailedSave>& failed) {
    for (const render::FailedSave& f : failed) {
        const std::string text = render::FailedSaveText(f);
        if (PyErr_WarnEx(g_save_warning != nullptr ? g_save_warning : PyExc_RuntimeWarning, text.c_str(), 1) != 0)
            throw py::error_already_set();  // warnings turned into errors
    }
}

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// A quoted name is never empty, since it holds at least its two quotes, so an empty `out` can only
// mean the first name and gets no comma before it. An empty list answers "none", which keeps the
// error sentences readable.
std::string QuotedList(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + Quote(name);
    return out.empty() ? "none" : out;
}

// The dsp_index is what Connect, Tap and Buffer are called with, so a pin with a negative one is
// neither fed nor read. Every direction but DR_OUT counts as an input here.
bool IsAudioInput(const PinInfo& pin) {
    return pin.datatype == DT_AUDIO && pin.direction != DR_OUT && pin.dsp_index >= 0;
}
bool IsAudioOutput(const PinInfo& pin) {
    return pin.datatype == DT_AUDIO && pin.direction == DR_OUT && pin.dsp_index >= 0;
}

const char* KindWord(int32_t datatype) {
    switch (datatype) {
        case DT_AUDIO: return "audio";
        case DT_ENUM: return "list";
        case DT_BOOL: return "switch";
        case DT_FLOAT: return "number";
        case DT_INT: return "whole number";
        case DT_TEXT: return "text";
        default: return "unknown";
    }
}

// A Python number, numpy's scalars included (not a bool, not an array).
bool IsNumber(const py::handle& value) {
    // Python's bool is a subclass of int and an array has `__float__` too, so both must be turned
    // away before the tests below, which would accept them. A numpy float32 is no Python float and
    // passes by its `__float__`.
    if (py::isinstance<py::bool_>(value) || py::isinstance<py::str>(value) || py::isinstance<py::array>(value))
        return false;
    return py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) || py::hasattr(value, "__float__");
}

// A Python value as a patch file would hold it.
render::PatchValue ToPatchValue(const py::handle& value, const std::string& place) {
    // `place` opens the error texts, so the user sees which setting was wrong. A bool is tested
    // before a number, so True stays a switch value and does not become 1.
    render::PatchValue v;
    if (py::isinstance<py::bool_>(value)) {
        v.kind = render::PatchValue::kBool;
        v.boolean = value.cast<bool>();
    } else if (IsNumber(value)) {
        v.kind = render::PatchValue::kNumber;
        v.number = py::reinterpret_borrow<py::object>(value).cast<double>();
        // Must come before the whole-number test: infinity equals its own floor and would pass as
        // an integer.
        if (!std::isfinite(v.number)) throw Error(place + ": expected a finite number");
        // Judged by value and not by Python type: 3 and 3.0 are both whole, 2.5 is not.
        v.is_integer = v.number == std::floor(v.number);
    } else if (py::isinstance<py::str>(value)) {
        v.kind = render::PatchValue::kText;
        v.text = value.cast<std::string>();
    } else {
        throw Error(place + ": expected a number, true/false or a text");
    }
    return v;
}

// One module library in a host of its own. Every audio input is fed by a
// node of the host's that streams the arrays given to process() and holds a
// constant otherwise, so the module hears the same pin statuses as in a
// patch: streaming while an array plays, a single change when a constant is
// given, and it may sleep.
class Module;

// Every module object alive, so that the interpreter's exit closes them all
// (linebank saves its file) before it ends, also those a thread still uses.
std::mutex g_modules_mutex;
std::vector<Module*> g_modules;

class Module {
public:
    Module(const std::string& path, double sample_rate, int32_t block_size) {
        if (!(sample_rate >= 1.0 && sample_rate <= 1e6))
            throw Error("sample_rate: expected samples per second, from 1 to 1000000");
        if (block_size < 1 || block_size > 65536) throw Error("block_size: expected a whole number from 1 to 65536");
        std::string error;
        m_library = Library::Load(path, &error);
        if (!m_library) throw Error("cannot load " + Quote(path) + ": " + error);
        m_library->ReadIdentity(&m_identity);
        m_name = m_library->Stem();
        m_host = std::make_unique<Host>(static_cast<float>(sample_rate), block_size);
        m_host->SetBaseFolder(std::filesystem::current_path().string());
        m_instance = m_host->Add(*m_library, m_name, &error);
        if (m_instance == nullptr) throw Error(path + ": " + error);
        for (const PinInfo& pin : m_instance->Pins()) {
            if (IsAudioOutput(pin)) {
                m_outputs.push_back(&pin);
                m_host->Tap(*m_instance, pin.dsp_index);  // heard by the caller, so connected
            }
            if (!IsAudioInput(pin)) continue;
            auto feed = std::make_unique<Feed>();
            feed->pin = &pin;
            feed->volts = std::strtod(pin.default_text.c_str(), nullptr);
            feed->constant = static_cast<float>(feed->volts / 10.0);
            Feed* f = feed.get();
            feed->node = m_host->AddSource(
                m_name + ":" + std::to_string(pin.dsp_index),
                [this, f](float* out, int32_t frames, int32_t clock) { f->Fill(out, frames, clock - m_call_start); },
                PS_ONE_CHANGE);
            m_host->Connect(*feed->node, 0, *m_instance, pin.dsp_index, &error);
            m_feeds.push_back(std::move(feed));
        }
        std::lock_guard<std::mutex> lock(g_modules_mutex);
        g_modules.push_back(this);
    }

    ~Module() {
        {
            std::lock_guard<std::mutex> lock(g_modules_mutex);
            g_modules.erase(std::remove(g_modules.begin(), g_modules.end(), this), g_modules.end());
        }
        std::vector<render::FailedSave> failed;
        if (!m_closed && m_host) {
            m_host->Close();
            failed = render::FailedSaves(*m_host);
        }
        m_host.reset();  // the instance goes while its library is loaded
        // A module dropped unclosed says what it could not save, while the
        // interpreter still runs; a warning that is an error is reported as
        // unraisable, as for any failure in a destructor.
        if (!failed.empty() && Py_IsInitialized() && !_Py_IsFinalizing()) {
            try {
                WarnOfFailedSaves(failed);
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("othost.Module");
            }
        }
    }

    // Closes the instance (linebank saves its file); later calls are refused.
    // Waits for a call under way on another thread. Warns of what could not
    // be saved. The interpreter's lock is held.
    void Close() {
        m_closing = true;
        bool closed_now = false;
        WithoutGil([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed) return;
            m_host->Close();
            m_failed_saves = render::FailedSaves(*m_host);
            m_closed = true;
            closed_now = true;
        });
        if (closed_now) WarnOfFailedSaves(m_failed_saves);
    }
    bool Closed() const { return m_closing; }

    py::dict Identity() const {
        py::dict d;
        d["name"] = m_identity.name;
        d["id"] = m_identity.id;
        d["about"] = m_identity.about;
        d["sdk_version"] = m_identity.sdk_version;
        d["flags"] = m_identity.flags;
        d["has_panel"] = m_instance->Gui() != nullptr;
        d["path"] = m_library->Path();
        return d;
    }

    py::list Pins() const {
        py::list pins;
        for (const PinInfo& pin : m_instance->Pins()) {
            py::dict d;
            d["number"] = pin.number;
            // Both branches are wrapped as py::object because the conditional needs one common
            // type. None marks a pin without a DSP index; below, it tells a missing default from
            // an empty one.
            d["dsp_index"] = pin.dsp_index >= 0 ? py::object(py::int_(pin.dsp_index)) : py::object(py::none());
            d["name"] = pin.name;
            d["direction"] = pin.direction == DR_OUT ? "out" : pin.direction == DR_SETTING ? "setting" : "in";
            d["type"] = KindWord(pin.datatype);
            d["default"] = pin.has_default ? py::object(py::str(pin.default_text)) : py::object(py::none());
            d["extra"] = pin.has_extra ? py::object(py::str(pin.extra)) : py::object(py::none());
            py::list items;
            for (const EnumItem& item : pin.items) items.append(py::make_tuple(item.label, item.value));
            d["items"] = items;
            d["flags"] = FlagNames(pin.flags);
            pins.append(d);
        }
        return pins;
    }

    void Set(const std::string& name, const py::handle& value, bool panel) {
        render::Setting setting;
        setting.place = std::string(panel ? "panel." : "set.") + name;
        setting.pin = {m_name, name, setting.place};
        setting.value = ToPatchValue(value, setting.place);
        setting.panel = panel;
        RefuseClosed();
        WithoutGil([&] { SetUnlocked(setting); });
    }

    void SetUnlocked(const render::Setting& setting) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) throw Error(ClosedText());
        std::function<void()> action;
        const PinInfo* pin = nullptr;
        bool via_panel = false;
        render::PatchError error;
        if (!render::CheckSetting(*m_instance, setting, false, &action, &pin, &via_panel, &error))
            throw Error(error.Text());
        if (IsAudioInput(*pin)) {
            // The feed holds it; the module hears of it when it next runs.
            for (auto& feed : m_feeds)
                if (feed->pin == pin) {
                    feed->volts = setting.value.number;
                    feed->constant = static_cast<float>(setting.value.number / 10.0);
                }
            return;
        }
        // As in a patch: before the first run panel values reach the panel
        // side at the first sample, once both sides are open.
        if (via_panel && !m_host->IsOpen())
            m_instance->At(0, std::move(action));
        else
            action();
    }

    // The host's value of a pin that is not audio (a panel value, a list by
    // its label), or the volts an audio input holds when no array plays.
    py::object Get(const std::string& name) {
        int32_t datatype = DT_AUDIO, int_value = 0;
        double float_value = 0.0;
        std::string text;
        RefuseClosed();
        WithoutGil([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            const PinInfo* pin = nullptr;
            for (const PinInfo& p : m_instance->Pins())
                if (p.name == name && (pin == nullptr || pin->datatype == DT_AUDIO)) pin = &p;
            if (pin == nullptr) {
                std::vector<std::string> names;
                for (const PinInfo& p : m_instance->Pins()) names.push_back(p.name);
                throw Error(Quote(m_name) + " has no pin named " + Quote(name) +
                            "; its pins are: " + QuotedList(names));
            }
            datatype = pin->datatype;
            text = m_instance->PanelText(pin->number);
            int_value = m_instance->PanelInt(pin->number);
            float_value = m_instance->PanelFloat(pin->number);
            if (datatype == DT_ENUM) {
                for (const EnumItem& item : pin->items)
                    if (item.value == int_value) text = item.label;
                if (text.empty()) datatype = DT_INT;
            }
            if (datatype == DT_AUDIO) {
                const Feed* feed = nullptr;
                for (const auto& f : m_feeds)
                    if (f->pin == pin) feed = f.get();
                if (feed == nullptr)
                    throw Error(Quote(m_name + "." + name) + " is an audio output; process() answers its samples");
                float_value = feed->volts;
            }
        });
        switch (datatype) {
            case DT_TEXT:
            case DT_ENUM: return py::str(text);
            case DT_FLOAT:
            case DT_AUDIO: return py::float_(float_value);
            case DT_BOOL: return py::bool_(int_value != 0);
            case DT_INT: return py::int_(int_value);
            default: return py::none();
        }
    }

    py::dict Process(const py::dict& inputs, py::object frames_arg) {
        RefuseClosed();
        // Everything Python is read while the lock is held.
        std::vector<FloatArray> arrays;
        std::vector<std::pair<Feed*, int>> given;  // feed, index into arrays or -1 (number)
        std::vector<float> numbers(m_feeds.size(), 0.0f);
        int64_t frames = -1;
        for (auto item : inputs) {
            const std::string name = py::str(item.first);
            const std::string place = "process: " + Quote(name);
            Feed* feed = FeedNamed(name);
            py::handle value = item.second;
            if (py::isinstance<py::bool_>(value) || py::isinstance<py::str>(value))
                throw Error(place + ": expected a 1-D array of samples or a number, not " +
                            std::string(py::str(value)));
            if (IsNumber(value)) {
                const double v = py::reinterpret_borrow<py::object>(value).cast<double>();
                if (!std::isfinite(v)) throw Error(place + ": expected a finite number");
                numbers[FeedIndex(feed)] = static_cast<float>(v);
                given.emplace_back(feed, -1);
                continue;
            }
            FloatArray array;
            try {
                array = FloatArray::ensure(value);
            } catch (const py::error_already_set&) {
                array = FloatArray();
            }
            if (!array) throw Error(place + ": expected a 1-D array of samples or a number");
            if (array.ndim() != 1)
                throw Error(place + ": expected a 1-D array of samples, not one of " + std::to_string(array.ndim()) +
                            " dimensions");
            const int64_t n = array.shape(0);
            if (frames >= 0 && n != frames)
                throw Error(place + ": the arrays differ in length (" + std::to_string(n) + " and " +
                            std::to_string(frames) + " samples)");
            frames = n;
            given.emplace_back(feed, static_cast<int>(arrays.size()));
            arrays.push_back(std::move(array));
        }
        if (!frames_arg.is_none()) {
            const int64_t asked = frames_arg.cast<int64_t>();
            if (asked < 0) throw Error("process: frames: expected a whole number, 0 or more");
            if (frames >= 0 && asked != frames)
                throw Error("process: frames: " + std::to_string(asked) + " asked, but the arrays hold " +
                            std::to_string(frames) + " samples");
            frames = asked;
        }
        if (frames < 0) throw Error("process: give frames= or at least one array of samples");
        if (m_host->Clock() + frames > 2147483647LL)
            throw Error("process: too long: the sample clock would run past its 32-bit range");

        std::vector<py::array_t<float>> outputs;
        std::vector<float*> out_data;
        for (size_t i = 0; i < m_outputs.size(); ++i) {
            outputs.emplace_back(static_cast<py::ssize_t>(frames));
            out_data.push_back(outputs.back().mutable_data());
        }
        std::vector<const float*> in_data;
        for (const FloatArray& a : arrays) in_data.push_back(a.data());

        WithoutGil([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed) throw Error(ClosedText());
            Run(given, in_data, numbers, frames, out_data);
        });
        py::dict result;
        for (size_t i = 0; i < m_outputs.size(); ++i) result[py::str(m_outputs[i]->name)] = outputs[i];
        return result;
    }

    int64_t Clock() const { return m_host->Clock(); }
    bool Asleep() const { return m_instance->Asleep(); }
    int64_t BlocksSlept() const { return m_instance->blocks_slept; }
    double SampleRate() const { return m_host->SampleRate(); }
    int32_t BlockSize() const { return m_host->BlockSize(); }
    const std::string& Name() const { return m_name; }

private:
    std::string ClosedText() const { return Quote(m_name) + " is closed"; }
    // Refused before the interpreter's lock is given up, so that nothing of a
    // closed module runs without it (at the interpreter's exit).
    void RefuseClosed() const {
        if (m_closing) throw Error(ClosedText());
    }

    // What one audio input plays: an array during a call, else a constant.
    struct Feed {
        const PinInfo* pin = nullptr;
        // Owned by the host; kept here to announce status changes.
        Instance* node = nullptr;
        float constant = 0.0f;        // sample units
        double volts = 0.0;           // as set
        const float* data = nullptr;  // the array of the current call
        bool streaming = false;       // the status last announced
        float announced = 0.0f;       // the constant last announced
        // `offset` counts samples from the start of the current call. The array must hold offset +
        // frames samples: in a call of 600 with blocks of 256, the last block asks for 88 from
        // offset 512.
        void Fill(float* out, int32_t frames, int64_t offset) const {
            if (data != nullptr)
                std::memcpy(out, data + offset, sizeof(float) * static_cast<size_t>(frames));
            else
                std::fill(out, out + frames, constant);
        }
    };

    // Throws and never answers null, so callers can use the result directly. The two errors
    // separate a pin that exists but is not an audio input from a name the module does not have.
    Feed* FeedNamed(const std::string& name) const {
        for (const auto& feed : m_feeds)
            if (feed->pin->name == name) return feed.get();
        std::vector<std::string> names;
        for (const auto& feed : m_feeds) names.push_back(feed->pin->name);
        const PinInfo* pin = m_instance->FindPin(name);
        if (pin != nullptr)
            throw Error("process: " + Quote(m_name + "." + name) +
                        " is not an audio input; its audio inputs are: " + QuotedList(names));
        throw Error("process: " + Quote(m_name) + " has no audio input named " + Quote(name) +
                    "; its audio inputs are: " + QuotedList(names));
    }
    size_t FeedIndex(const Feed* feed) const {
        for (size_t i = 0; i < m_feeds.size(); ++i)
            if (m_feeds[i].get() == feed) return i;
        // Reached only for a pointer that is not in m_feeds; the callers pass feeds that FeedNamed
        // took from there.
        return 0;
    }

    // Runs `frames` samples with the given inputs; no Python object is touched.
    void Run(const std::vector<std::pair<Feed*, int>>& given, const std::vector<const float*>& in_data,
             const std::vector<float>& numbers, int64_t frames, const std::vector<float*>& out_data) {
        // The caller holds m_mutex. `held` collects the constant each feed plays in this call: its
        // own, unless a number was given.
        std::vector<float> held(m_feeds.size());
        for (size_t i = 0; i < m_feeds.size(); ++i) {
            m_feeds[i]->data = nullptr;
            held[i] = m_feeds[i]->constant;
        }
        for (const auto& [feed, index] : given) {
            if (index >= 0)
                feed->data = in_data[static_cast<size_t>(index)];
            else
                held[FeedIndex(feed)] = numbers[FeedIndex(feed)];
        }
        // A number given to this call holds for this call only.
        std::vector<float> kept(m_feeds.size());
        // Announces a status only where something changed, so a module on steady inputs is not
        // woken. Before the host is open each feed is set, as nothing has been announced yet.
        // Afterwards, going from an array to a constant announces one change, and a further call
        // with the same constant announces nothing.
        for (size_t i = 0; i < m_feeds.size(); ++i) {
            Feed& f = *m_feeds[i];
            kept[i] = f.constant;
            f.constant = held[i];
            const bool streaming = f.data != nullptr;
            const bool opened = m_host->IsOpen();
            if (!opened) {
                f.node->SetSourceStatus(streaming ? PS_STREAMING : PS_ONE_CHANGE);
            } else if (streaming != f.streaming || (!streaming && f.constant != f.announced)) {
                f.node->SetSourceStatus(streaming ? PS_STREAMING : PS_ONE_CHANGE);
            }
            f.streaming = streaming;
            // Records what this call plays, not the constant restored at the end. After a call
            // with 0.2 over a stored 0.0, the next plain call sees 0.0 differ from 0.2 and
            // announces the return.
            f.announced = f.constant;
        }
        // Opened at the first run, after the feeds have their statuses, so the module starts with
        // the right ones. A call for 0 frames opens it too.
        if (!m_host->IsOpen()) {
            std::string error;
            if (!m_host->Open(&error)) throw Error(m_name + ": " + error);
        }
        // Taken before the first block, since the feeds subtract it from the clock to find their
        // place in the arrays.
        m_call_start = m_host->Clock();
        int64_t done = 0;
        const int32_t block = m_host->BlockSize();
        while (done < frames) {
            // The last block is cut to what remains: 600 samples in blocks of 256 run as 256, 256
            // and 88. The feeds thus do not read past their arrays, nor the copy below write past
            // the outputs.
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(block, frames - done));
            m_host->RunBlock(n);
            for (size_t o = 0; o < m_outputs.size(); ++o) {
                // Copied out after each block, before the next one runs into the buffer.
                const float* samples = m_instance->Buffer(m_outputs[o]->dsp_index);
                std::memcpy(out_data[o] + done, samples, sizeof(float) * static_cast<size_t>(n));
            }
            done += n;
        }
        // The array pointers are good for this call only and are dropped. The stored constants
        // come back, so a number given to process() does not change what Get answers or what later
        // calls play.
        for (size_t i = 0; i < m_feeds.size(); ++i) {
            m_feeds[i]->data = nullptr;
            m_feeds[i]->constant = kept[i];
        }
    }

    std::mutex m_mutex;
    std::unique_ptr<Library> m_library;  // outlives the host
    std::unique_ptr<Host> m_host;
    Instance* m_instance = nullptr;
    othost::Identity m_identity;
    std::string m_name;
    std::vector<std::unique_ptr<Feed>> m_feeds;
    std::vector<const PinInfo*> m_outputs;
    int64_t m_call_start = 0;
    std::atomic<bool> m_closing{false};  // close() was asked for: no new call starts
    bool m_closed = false;               // the instance is closed (m_mutex)
    std::vector<render::FailedSave> m_failed_saves;
};

// At the interpreter's exit: closes every module still open, waiting for a
// call under way on another thread (a daemon thread inside process()).
void CloseAll() {
    std::vector<py::object> alive;  // held, so that no module goes while the lock is given up
    {
        std::lock_guard<std::mutex> lock(g_modules_mutex);
        for (Module* m : g_modules) alive.push_back(py::cast(m, py::return_value_policy::reference));
    }
    for (py::object& m : alive) {
        try {
            m.cast<Module&>().Close();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("othost at exit");
        }
    }
}

// Runs a patch (JSON text, or a file when `path` is given) as `othost render`
// does; answers the recording, the watched values and the report.
// `settings` are "MODULE.PIN=VALUE" texts, as render's --set.
py::tuple Render(const std::string& text, const std::string& path, const std::string& label, const std::string& folder,
                 const std::string& plugin_dir, std::optional<double> seconds, std::optional<double> sample_rate,
                 std::optional<int32_t> block_size, const std::string& output, const std::vector<std::string>& settings,
                 std::optional<int32_t> threads, const std::vector<std::string>& extra_plugin_dirs) {
    render::Patch patch;
    render::PatchError error;
    std::unique_ptr<render::Renderer> renderer = std::make_unique<render::Renderer>();
    bool ok = false;
    // Signals reach Python on the main thread only; there a render looks for
    // them after every block (Ctrl-C: KeyboardInterrupt within a block).
    const bool main_thread = PyThread_get_thread_ident() ==
                             py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    std::atomic<int> stop{0};
    bool signalled = false;
    WithoutGil([&] {
        ok = path.empty() ? render::ParsePatch(text, label, folder, &patch, &error)
                          : render::LoadPatch(path, &patch, &error);
        for (size_t i = 0; ok && i < settings.size(); ++i)
            ok = render::AddCommandLineSetting(settings[i], &patch, &error);
        if (ok) {
            render::RenderOptions options;
            options.plugin_dir = plugin_dir;
            options.extra_plugin_dirs = extra_plugin_dirs;
            options.seconds = seconds;
            options.sample_rate = sample_rate;
            options.block_size = block_size;
            options.output = output;
            options.write_file = !output.empty();  // otherwise in memory only
            options.keep_recording = true;
            options.keep_watched = true;
            // Every core unless asked, fewer for a small patch, as on the command line.
            options.threads = threads.value_or(Scheduler::UsableCores());
            options.fewer_threads_for_small_patches = !threads.has_value();
            options.stop = &stop;
            if (main_thread)
                options.progress = [&](int64_t, int64_t) {
                    if (signalled) return;
                    py::gil_scoped_acquire locked;
                    // A handler that raises (KeyboardInterrupt) leaves its
                    // exception set, to be raised once the modules are closed.
                    if (PyErr_CheckSignals() != 0) {
                        signalled = true;
                        stop.store(1);
                    }
                };
            ok = renderer->Build(patch, options, &error) && renderer->Run(&error);
        }
    });
    if (signalled) throw py::error_already_set();
    WarnOfFailedSaves(renderer->FailedSaves());
    if (!ok) throw Error(error.Text());
    const auto& channels = renderer->Recording();
    const int64_t frames = renderer->Report().frames;
    py::array_t<float> samples({static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(channels.size())});
    auto view = samples.mutable_unchecked<2>();
    for (size_t c = 0; c < channels.size(); ++c)
        for (int64_t i = 0; i < frames; ++i) view(i, static_cast<py::ssize_t>(c)) = channels[c][static_cast<size_t>(i)];
    py::list watched;
    for (const render::WatchEvent& w : renderer->Watched()) watched.append(py::make_tuple(w.clock, w.name, w.value));
    const render::RenderReport& r = renderer->Report();
    py::dict report;
    report["frames"] = r.frames;
    report["sample_rate"] = r.sample_rate;
    report["block_size"] = r.block_size;
    report["blocks"] = r.blocks;
    report["wall_seconds"] = r.wall_seconds;
    report["realtime_factor"] = r.realtime_factor;
    report["output_file"] = r.output_file;
    report["channels"] = r.channels;
    py::list modules;
    for (const render::ModuleReport& m : r.modules) {
        py::dict d;
        d["name"] = m.name;
        d["deliverable"] = m.deliverable;
        d["is_source"] = m.is_source;
        d["process_seconds"] = m.process_seconds;
        d["blocks_slept"] = m.blocks_slept;
        modules.append(d);
    }
    report["modules"] = modules;
    py::list threads_used;  // one entry per thread when several ran the blocks
    for (const auto& t : r.threads) {
        py::dict d;
        d["instance_blocks"] = t.blocks;
        d["busy"] = t.busy;
        threads_used.append(d);
    }
    report["threads"] = threads_used;
    report["text"] = render::FormatReport(r);
    return py::make_tuple(samples, watched, report);
}

py::tuple ReadWav(const std::string& path) {
    render::WavData data;
    std::string why;
    bool ok = false;
    WithoutGil([&] { ok = render::ReadWav(path, &data, &why); });
    if (!ok) throw Error(path + ": " + why);
    py::array_t<float> samples({static_cast<py::ssize_t>(data.frames), static_cast<py::ssize_t>(data.channels.size())});
    auto view = samples.mutable_unchecked<2>();
    for (size_t c = 0; c < data.channels.size(); ++c)
        for (int64_t i = 0; i < data.frames; ++i)
            view(i, static_cast<py::ssize_t>(c)) = data.channels[c][static_cast<size_t>(i)];
    return py::make_tuple(samples, data.sample_rate);
}

double CoreSecondsUnlocked(const std::string& path, const std::string& input, const std::vector<float>& signal,
                           double sample_rate, int32_t block_size);

// The host core's own time for work that Module.process does: one instance
// fed a streaming signal for `frames` samples, the output copied out each
// block. Seconds of wall time; for the benchmark.
double CoreSeconds(const std::string& path, const std::string& input, const std::vector<float>& signal,
                   double sample_rate, int32_t block_size) {
    double seconds = 0.0;
    WithoutGil([&] { seconds = CoreSecondsUnlocked(path, input, signal, sample_rate, block_size); });
    return seconds;
}

double CoreSecondsUnlocked(const std::string& path, const std::string& input, const std::vector<float>& signal,
                           double sample_rate, int32_t block_size) {
    std::string error;
    auto library = Library::Load(path, &error);
    if (!library) throw Error(error);
    double seconds = 0.0;
    {
        Host host(static_cast<float>(sample_rate), block_size);
        Instance* instance = host.Add(*library, library->Stem(), &error);
        if (instance == nullptr) throw Error(error);
        const PinInfo* in = instance->FindPin(input, DR_IN);
        const PinInfo* out = nullptr;
        for (const PinInfo& p : instance->Pins())
            if (IsAudioOutput(p) && out == nullptr) out = &p;
        if (in == nullptr || out == nullptr) throw Error("no such input or no audio output");
        Instance* source = host.AddSource("signal", [&signal](float* dst, int32_t n, int32_t clock) {
            std::memcpy(dst, signal.data() + clock, sizeof(float) * static_cast<size_t>(n));
        });
        host.Connect(*source, 0, *instance, in->dsp_index, &error);
        host.Tap(*instance, out->dsp_index);
        host.Open(&error);
        std::vector<float> result(signal.size());
        const auto started = std::chrono::steady_clock::now();
        int64_t done = 0;
        const int64_t frames = static_cast<int64_t>(signal.size());
        while (done < frames) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(block_size, frames - done));
            host.RunBlock(n);
            std::memcpy(result.data() + done, instance->Buffer(out->dsp_index), sizeof(float) * static_cast<size_t>(n));
            done += n;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    return seconds;
}

}  // namespace othost::python

PYBIND11_MODULE(_othost, m) {
    using namespace othost::python;
    m.doc() = "The host core of othost: module libraries and patches on numpy arrays.";
    static py::exception<Error> error_type(m, "OthostError");
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Error& e) {
            PyErr_SetString(error_type.ptr(), e.what());
        }
    });

    // Methods check the object: Module.__new__(Module) makes one whose
    // __init__ never ran (pybind11 hands its methods raw memory), which must
    // raise, not crash. A module that was made is in the list of the living.
    auto made = [](Module* self) -> Module& {
        std::lock_guard<std::mutex> lock(g_modules_mutex);
        if (self == nullptr || std::find(g_modules.begin(), g_modules.end(), self) == g_modules.end())
            throw Error("the module was never made: make one with othost.load() or Module(path)");
        return *self;
    };
    py::class_<Module>(m, "Module")
        .def(py::init<const std::string&, double, int32_t>(), py::arg("path"), py::arg("sample_rate") = 44100.0,
             py::arg("block_size") = 256)
        .def_property_readonly("identity", [made](Module* self) { return made(self).Identity(); })
        .def_property_readonly("pins", [made](Module* self) { return made(self).Pins(); })
        .def_property_readonly("name", [made](Module* self) { return made(self).Name(); })
        .def_property_readonly("clock", [made](Module* self) { return made(self).Clock(); })
        .def_property_readonly("asleep", [made](Module* self) { return made(self).Asleep(); })
        .def_property_readonly("blocks_slept", [made](Module* self) { return made(self).BlocksSlept(); })
        .def_property_readonly("sample_rate", [made](Module* self) { return made(self).SampleRate(); })
        .def_property_readonly("block_size", [made](Module* self) { return made(self).BlockSize(); })
        .def_property_readonly("closed", [made](Module* self) { return made(self).Closed(); })
        .def(
            "set",
            [made](Module* self, const std::string& pin, const py::handle& value, bool panel) {
                made(self).Set(pin, value, panel);
            },
            py::arg("pin"), py::arg("value"), py::arg("panel") = false)
        .def(
            "get", [made](Module* self, const std::string& pin) { return made(self).Get(pin); }, py::arg("pin"))
        .def(
            "process",
            [made](Module* self, const py::dict& inputs, py::object frames) {
                return made(self).Process(inputs, std::move(frames));
            },
            py::arg("inputs"), py::arg("frames") = py::none())
        .def("close", [made](Module* self) { made(self).Close(); })
        .def("__enter__",
             [made](py::object self) {
                 made(self.cast<Module*>());
                 return self;
             })
        .def("__exit__", [made](Module* self, py::args) { made(self).Close(); });
    static py::exception<Error> save_warning(m, "SaveWarning", PyExc_RuntimeWarning);
    g_save_warning = save_warning.ptr();
    // Before the interpreter ends, every module still open is closed.
    py::module_::import("atexit").attr("register")(py::cpp_function(&CloseAll));

    m.def("render", &Render, py::arg("text"), py::arg("path"), py::arg("label"), py::arg("folder"),
          py::arg("plugin_dir"), py::arg("seconds"), py::arg("sample_rate"), py::arg("block_size"), py::arg("output"),
          py::arg("settings") = std::vector<std::string>(), py::arg("threads") = std::nullopt,
          py::arg("extra_plugin_dirs") = std::vector<std::string>());
    m.def("read_wav", &ReadWav, py::arg("path"));
    m.def("core_seconds", &CoreSeconds, py::arg("path"), py::arg("input"), py::arg("signal"),
          py::arg("sample_rate") = 44100.0, py::arg("block_size") = 256);
}
