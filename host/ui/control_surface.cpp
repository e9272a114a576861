/*
 * Shows a loaded patch as a web page, streams the player's figures to it and turns what the page
 * posts into changes for the player. The constructor makes the page and the patch's JSON once;
 * Start registers the handlers, binds the port and only then starts the server thread. Posted
 * changes are checked on a server thread and leave through `submit`; they enter the log only when
 * the player hands them back through Applied. The Publish calls overwrite shared state under one
 * mutex, and each open event stream takes a snapshot of it about every 50 ms. A separate function
 * writes a text file by replacing it whole.
 */
#include "ui/control_surface.h"

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

namespace othost::ui {

// A const array at namespace scope is private to its source file by default, so `extern` is what
// lets these name the arrays defined elsewhere.
extern const char kPage_index_html[];
extern const char kPage_app_js[];
extern const char kPage_style_css[];

namespace {

using Json = nlohmann::json;

// Event takes 512 samples of this for the scope and up to a tenth of a second for the meter. At
// 48000 Hz that tenth would be 4800 samples, so it is capped at 4096.
constexpr size_t kScopeFrames = 4096;  // kept per channel: the scope and the meter read the newest

// Joins four random numbers of eight hex digits each into a token of 32 characters. The zero
// padding in %08x keeps the length fixed even when a draw is small, and hex[9] has room for the
// eight digits and the closing null.
std::string MakeToken() {
    std::random_device random;  // the system's entropy source
    std::string token;
    char hex[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
        token += hex;
    }
    return token;
}

// Compares in a time that does not depend on where the texts differ.
bool SameToken(const std::string& a, const std::string& b) {
    // Only a difference in length returns early; the loop below needs texts of the same length, as
    // it indexes both by the size of `a`.
    if (a.size() != b.size()) return false;
    unsigned char differs = 0;
    // A differing bit, once set, stays set through the OR, so the loop runs to the end wherever
    // the mismatch is.
    for (size_t i = 0; i < a.size(); ++i) differs |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differs == 0;
}

// Names the control the page draws for a pin. The five listed datatypes decide by themselves; for
// others the panel flag decides between a number and an audio pin.
const char* KindOf(const PinInfo& pin) {
    switch (pin.datatype) {
        case DT_ENUM: return "list";
        case DT_BOOL: return "switch";
        case DT_FLOAT: return "number";
        case DT_INT: return "whole";
        case DT_TEXT: return "text";
        default: return (pin.flags & IO_UI_COMMUNICATION) != 0 ? "number" : "audio";
    }
}

// The patch's own value of a pin, as written, or null.
Json PatchValueOf(const render::ModuleEntry& entry, const std::string& pin) {
    // A default Json is null, which is what a pin without a setting returns. The loop does not
    // stop at a match, so the last of several settings for one pin wins.
    Json found;
    for (const render::Setting& s : entry.settings) {
        if (s.pin.pin != pin) continue;
        const render::PatchValue& v = s.value;
        if (v.kind == render::PatchValue::kNumber) found = v.number;
        if (v.kind == render::PatchValue::kBool) found = v.boolean;
        if (v.kind == render::PatchValue::kText) found = v.text;
    }
    return found;
}

// A list's value as the label of its item: the patch and the defaults may
// name the item by its number.
Json ItemLabel(const PinInfo& pin, const Json& value) {
    const std::string text = value.is_string() ? value.get<std::string>() : value.is_number() ? value.dump() : "";
    // Labels are tried before numbers, so an item whose label is itself "2" is preferred to the
    // item with the value 2. With no such label, the text "2" becomes the label of the item
    // numbered 2.
    for (const EnumItem& item : pin.items)
        if (item.label == text) return value;
    for (const EnumItem& item : pin.items)
        if (std::to_string(item.value) == text) return item.label;
    // A value that matches no item, null included, goes back unchanged.
    return value;
}

// Keeps the JSON type as the value's kind, with no conversion between them: the text "1" stays a
// text. For null, an array or an object *ok is false, and the returned value must not be used.
render::PatchValue FromJson(const Json& j, bool* ok) {
    render::PatchValue v;
    *ok = true;
    if (j.is_boolean()) {
        v.kind = render::PatchValue::kBool;
        v.boolean = j.get<bool>();
    } else if (j.is_number()) {
        v.kind = render::PatchValue::kNumber;
        v.number = j.get<double>();
        // 3.0 counts as an integer and 3.5 does not. Infinity equals its own floor, so it has to
        // be excluded by isfinite.
        v.is_integer = std::isfinite(v.number) && v.number == std::floor(v.number);
    } else if (j.is_string()) {
        v.kind = render::PatchValue::kText;
        v.text = j.get<std::string>();
    } else {
        *ok = false;
    }
    return v;
}

// Seconds that turn back into `clock` exactly: the shortest decimal text
// of clock / rate that reads back as the same double.
Json TimeOf(int64_t clock, double rate) {
    // For example, clock 24000 at 48000 Hz gives 0.5. A double holds clocks up to 2^53 without
    // rounding, so the conversion loses nothing below that.
    const double t = static_cast<double>(clock) / rate;
    return Json(t);  // nlohmann writes doubles so that they read back unchanged
}

}  // namespace

// What the server's handlers and the player's main thread share. The handlers hold references to
// it, so it sits behind a pointer and its address stays the same. The page, the patch JSON and the
// token are set in construction, and `listen` and `port` before the server thread starts, so they
// are read without the mutex.
struct ControlSurface::State {
    const render::Patch& patch;
    render::Renderer& renderer;
    Submit submit;
    httplib::Server server;
    std::thread thread;
    std::string token = MakeToken();
    std::string listen;
    int port = 0;
    std::string page;        // index.html with its style and script
    std::string patch_json;  // what the page draws, made once

    std::mutex mutex;  // guards what follows
    std::condition_variable changed;
    bool stopping = false;
    Json values = Json::object();  // watched values, by name
    int32_t channels = 0;
    std::vector<std::vector<float>> scope;  // per channel, the newest kScopeFrames samples, circular
    // The slot written next, which is also the oldest sample. One index serves all channels,
    // because PublishFrames writes them in step.
    size_t scope_at = 0;
    PlayerStats stats;
    std::mutex submit_mutex;  // one producer at a time on the player's queue
    // Applied changes in the order they came back, also guarded by `mutex`. Event shows the tail
    // of it and SessionJson reads it whole.
    std::vector<LiveChange> log;

    State(const render::Patch& p, render::Renderer& r, Submit s) : patch(p), renderer(r), submit(std::move(s)) {}

    bool Allowed(const httplib::Request& request) const {
        if (!SameToken(request.get_param_value("token"), token)) return false;
        if (request.has_header("Origin")) {
            const std::string origin = request.get_header_value("Origin");
            const std::string port_text = ":" + std::to_string(port);
            if (origin != "http://" + listen + port_text && origin != "http://127.0.0.1" + port_text &&
                origin != "http://localhost" + port_text)
                return false;
        }
        return true;
    }

    // Called from the constructor, before any server thread exists, so it can walk the renderer
    // and the patch without a lock. Values here are those the patch starts with; later changes
    // reach the page through Event.
    void MakePatchJson() {
        Json j;
        j["rate"] = renderer.GetHost().SampleRate();
        j["block"] = renderer.GetHost().BlockSize();
        j["file"] = patch.file;
        // Starting from an explicit array makes an empty list come out as [] and not as null. The
        // lists below do the same.
        Json modules = Json::array();
        for (const render::ModuleEntry& entry : patch.modules) {
            Json m;
            m["name"] = entry.name;
            m["source"] = entry.is_source;
            Instance* instance = renderer.Find(entry.name);
            // The library's stem when the module has an instance, otherwise the plugin as the
            // patch names it.
            m["deliverable"] = entry.is_source ? "source" : (instance ? instance->GetLibrary()->Stem() : entry.plugin);
            Json pins = Json::array();
            if (instance != nullptr) {
                for (const PinInfo& pin : instance->Pins()) {
                    if ((pin.flags & IO_PRIVATE) != 0) continue;
                    Json p;
                    p["name"] = pin.name;
                    p["kind"] = KindOf(pin);
                    p["output"] = pin.direction == DR_OUT;
                    p["panel"] = (pin.flags & IO_UI_COMMUNICATION) != 0;
                    // The host is asked only for a pin with an index of zero or more; a pin with a
                    // negative one is reported as not fed.
                    p["fed"] = pin.dsp_index >= 0 && renderer.GetHost().IsConnected(*instance, pin.dsp_index);
                    Json items = Json::array();
                    for (const EnumItem& item : pin.items) items.push_back(item.label);
                    p["items"] = items;
                    Json value = PatchValueOf(entry, pin.name);
                    // The patch's own value goes before the pin's default. With neither, the page
                    // gets null.
                    if (value.is_null() && pin.has_default) value = pin.default_text;
                    p["value"] = pin.datatype == DT_ENUM ? ItemLabel(pin, value) : value;
                    pins.push_back(p);
                }
            }
            m["pins"] = pins;
            modules.push_back(m);
        }
        j["modules"] = modules;
        Json connections = Json::array();
        // Each connection becomes a pair of texts, [from, to].
        for (const render::ConnectionSpec& c : patch.connections) connections.push_back({c.from.Text(), c.to.Text()});
        j["connections"] = connections;
        Json channels_json = Json::array();
        for (const render::PinRef& ref : patch.record.channels) channels_json.push_back(ref.Text());
        j["channels"] = channels_json;
        Json watch = Json::array();
        for (const render::PinRef& ref : patch.watch) watch.push_back(ref.Text());
        j["watch"] = watch;
        j["transport"] = renderer.GetHost().Transport().Enabled();
        patch_json = j.dump();
    }

    // Checks a change from the page like a patch's entry and hands it to
    // the audio thread. Empty when done, else the message to show.
    std::string Change(const std::string& body) {
        // With exceptions switched off, a malformed body gives a discarded value. That is not an
        // object, so it ends in the same message as a body of the wrong shape.
        const Json j = Json::parse(body, nullptr, false);
        if (!j.is_object() || !j.contains("pin") || !j["pin"].is_string() || !j.contains("value"))
            return "expected {\"pin\": \"module.Pin\", \"value\": ..., \"panel\": true/false}";
        const std::string text = j["pin"].get<std::string>();
        const bool panel = j.contains("panel") && j["panel"].is_boolean() && j["panel"].get<bool>();
        // Splits at the first dot only: "bank.Text Out" gives the module "bank" and the pin "Text
        // Out", and further dots stay in the pin's name. Without a dot the whole text is the
        // module and the pin is empty.
        const size_t dot = text.find('.');
        render::Setting setting;
        setting.pin.module = text.substr(0, dot);
        setting.pin.pin = dot == std::string::npos ? "" : text.substr(dot + 1);
        // Messages begin with this place, so an error names the pin the page tried to set.
        setting.place = "--set " + text;
        setting.pin.place = setting.place;
        setting.panel = panel;
        bool ok = false;
        setting.value = FromJson(j["value"], &ok);
        if (!ok) return setting.place + ": expected a number, true/false or a text";
        Instance* instance = renderer.Find(setting.pin.module);
        if (instance == nullptr || instance->IsSource())
            return setting.place + ": no module named \"" + setting.pin.module + "\" that takes values";
        // Stays false for an output, an unknown pin or one with a negative index; CheckSetting
        // still gets the pin's name and can refuse it.
        bool fed = false;
        for (const PinInfo& pin : instance->Pins())
            if (pin.name == setting.pin.pin && pin.dsp_index >= 0 && pin.direction != DR_OUT)
                fed = renderer.GetHost().IsConnected(*instance, pin.dsp_index);
        auto change = std::make_unique<LiveChange>();
        const PinInfo* pin = nullptr;
        bool via_panel = false;
        render::PatchError error;
        std::function<void()> apply;
        if (!render::CheckSetting(*instance, setting, fed, &apply, &pin, &via_panel, &error)) return error.Text();
        // CheckSetting has made the action ready to run. It needs no time, so the wrapper drops
        // the clock that a LiveChange passes to its action.
        change->apply = [apply = std::move(apply)](int32_t) { apply(); };
        change->pin = text;
        // Kept as JSON text, since Event and SessionJson parse it again; a text value therefore
        // keeps its quotes.
        change->value = j["value"].dump();
        change->panel = panel;
        // Two requests can be answered on different server threads at once, so the lock covers the
        // whole hand-over.
        std::lock_guard<std::mutex> lock(submit_mutex);
        if (!submit(change)) return "too many changes at once; try again";
        return "";
    }

    // A start, stop or tempo from the page, checked as the patch's
    // "transport" entry is; it takes effect at the next block.
    std::string TransportChange(const std::string& body) {
        const Json j = Json::parse(body, nullptr, false);
        const std::string expected = "transport: expected {\"tempo\": beats per minute} or {\"play\": true or false}";
        // Exactly one key is allowed, so one request cannot carry both a tempo and a start or
        // stop.
        if (!j.is_object() || j.size() != 1) return expected;
        TransportModel& transport = renderer.GetHost().Transport();
        if (!transport.Enabled()) return "transport: the patch switches the transport off (\"enabled\": false)";
        const double rate = renderer.GetHost().SampleRate();
        auto change = std::make_unique<LiveChange>();
        // SessionJson uses this flag to put the change under "transport" and not in the "at" list.
        change->transport = true;
        if (j.contains("tempo")) {
            const Json& v = j["tempo"];
            // Anything but a number becomes 0 and fails the range test below, which is written as
            // a negation so that a NaN would be refused too.
            const double bpm = v.is_number() ? v.get<double>() : 0.0;
            // The tempo reaches the modules' samples, so it must fit a float.
            if (!(bpm > 0.0 && bpm <= static_cast<double>(std::numeric_limits<float>::max())))
                return "transport.tempo: expected a tempo in beats per minute, above 0 and within the range of a "
                       "sample (about 3.4e38), not " +
                       v.dump();
            change->pin = "transport.tempo";
            change->value = v.dump();
            // Tempo and rate are copied into the action, because it runs after this call has
            // returned. The transport is held by reference and belongs to the renderer's host,
            // which outlives the surface.
            change->apply = [&transport, bpm, rate](int32_t clock) { transport.SetTempoNow(clock, bpm, rate); };
        } else if (j.contains("play")) {
            if (!j["play"].is_boolean()) return "transport.play: expected true or false, not " + j["play"].dump();
            const bool playing = j["play"].get<bool>();
            change->pin = "transport.play";
            change->value = j["play"].dump();
            change->apply = [&transport, playing, rate](int32_t clock) {
                transport.SetPlayingNow(clock, playing, rate);
            };
        } else {
            return expected;
        }
        std::lock_guard<std::mutex> lock(submit_mutex);
        if (!submit(change)) return "too many changes at once; try again";
        return "";
    }

    // Makes one message of the stream: "data: ", the JSON and a blank line that ends it. dump()
    // without an indent writes a single line, which this form needs. Takes `mutex` itself, so the
    // caller must not hold it.
    std::string Event() {
        Json j;
        // Held until the text is made, so that the figures, scopes and log in one message belong
        // to the same moment.
        std::unique_lock<std::mutex> lock(mutex);
        j["clock"] = stats.clock;
        j["load"] = stats.load;
        j["worst"] = stats.worst;
        j["underruns"] = stats.underruns;
        if (stats.transport)
            j["transport"] = {{"playing", stats.playing},
                              {"tempo", stats.tempo},
                              {"beats", stats.beats},
                              {"signature", {stats.numerator, stats.denominator}}};
        j["values"] = values;
        Json scopes = Json::array(), levels = Json::array();
        // The scope covers the newest 512 samples and sends every second one, 256 points a
        // channel. The meter covers a tenth of a second: 3200 samples at 32000 Hz.
        const size_t shown = 512, meter = std::min<size_t>(kScopeFrames, static_cast<size_t>(patch.sample_rate / 10));
        for (const std::vector<float>& ring : scope) {
            Json points = Json::array();
            // Runs from old to new. With scope_at at 100 the first index is 100 + 4096 - 512 =
            // 3684 and the last, for i = 510, wraps to 98. Adding kScopeFrames before subtracting
            // keeps the unsigned sum from going below zero.
            for (size_t i = 0; i < shown; i += 2)
                points.push_back(ring[(scope_at + kScopeFrames - shown + i) % kScopeFrames]);
            float peak = 0.0f;
            // Runs backwards from the newest sample, the one just before scope_at.
            for (size_t i = 0; i < meter; ++i)
                peak = std::max(peak, std::fabs(ring[(scope_at + kScopeFrames - 1 - i) % kScopeFrames]));
            scopes.push_back(points);
            levels.push_back(peak);
        }
        j["scopes"] = scopes;
        j["levels"] = levels;
        Json applied = Json::array();
        // Sends the last 20 changes at most: of 25, those from index 5 on. The comparison keeps
        // the subtraction from wrapping on a short log, and "changes" still carries the full
        // count.
        const size_t from = log.size() > 20 ? log.size() - 20 : 0;
        for (size_t i = from; i < log.size(); ++i)
            applied.push_back({{"pin", log[i].pin}, {"value", Json::parse(log[i].value)}, {"clock", log[i].clock}});
        j["applied"] = applied;
        j["changes"] = log.size();
        return "data: " + j.dump() + "\n\n";
    }
};

// Does all the work that needs no socket, so that Start only has to register handlers and bind.
ControlSurface::ControlSurface(const render::Patch& patch, render::Renderer& renderer, Submit submit)
    : m_state(std::make_unique<State>(patch, renderer, std::move(submit))) {
    State& s = *m_state;
    s.MakePatchJson();
    s.channels = static_cast<int32_t>(patch.record.channels.size());
    // The rings have their full size and hold silence from the start, so Event can index them
    // before any frame has come.
    s.scope.assign(static_cast<size_t>(s.channels), std::vector<float>(kScopeFrames, 0.0f));
    s.page = kPage_index_html;
    // Replaces the first occurrence of the mark and leaves the page alone when there is none. The
    // script's mark is searched for after the style is in, so the style must not contain that
    // mark.
    auto put = [&s](const std::string& mark, const char* content) {
        const size_t at = s.page.find(mark);
        if (at != std::string::npos) s.page.replace(at, mark.size(), content);
    };
    put("/*STYLE*/", kPage_style_css);
    put("/*SCRIPT*/", kPage_app_js);
}

ControlSurface::~ControlSurface() { Stop(); }

// Handlers go in first, then the port is bound and stored, then the thread starts: Allowed
// compares against `port`, so it must be known before a request is served. `error` must not be
// null.
bool ControlSurface::Start(const SurfaceOptions& options, std::string* error) {
    State& s = *m_state;
    s.listen = options.listen;
    // Runs ahead of the routes below, so none of them checks the token itself. Unhandled passes
    // the request on to its route.
    s.server.set_pre_routing_handler([&s](const httplib::Request& request, httplib::Response& response) {
        if (s.Allowed(request)) return httplib::Server::HandlerResponse::Unhandled;
        response.status = 403;
        response.set_content("forbidden: this page needs the token of the URL that othost play printed\n",
                             "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    s.server.set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_header("X-Content-Type-Options", "nosniff");
        // The constructor puts style and script into the page itself, so both need
        // 'unsafe-inline'; without it the browser would block them.
        response.set_header("Content-Security-Policy",
                            "default-src 'self'; img-src data:; script-src 'unsafe-inline'; style-src 'unsafe-inline'");
    });
    s.server.Get("/", [&s](const httplib::Request&, httplib::Response& response) {
        response.set_content(s.page, "text/html; charset=utf-8");
    });
    s.server.Get("/api/patch", [&s](const httplib::Request&, httplib::Response& response) {
        response.set_content(s.patch_json, "application/json");
    });
    // A change is answered {"ok": true}, or 400 with the message to show.
    auto answer = [](httplib::Response& response, const std::string& message) {
        if (message.empty()) {
            response.set_content("{\"ok\":true}", "application/json");
            return;
        }
        response.status = 400;
        response.set_content(Json{{"error", "othost play: " + message}}.dump(), "application/json");
    };
    s.server.Post("/api/set", [&s, answer](const httplib::Request& request, httplib::Response& response) {
        answer(response, s.Change(request.body));
    });
    s.server.Post("/api/transport", [&s, answer](const httplib::Request& request, httplib::Response& response) {
        answer(response, s.TransportChange(request.body));
    });
    s.server.Get("/api/events", [&s](const httplib::Request&, httplib::Response& response) {
        // The server calls this again after each return of true, so one call sends one event and
        // then waits. The Publish calls do not notify `changed`; the 50 ms timeout sets the pace,
        // at most about 20 events a second.
        response.set_chunked_content_provider("text/event-stream", [&s](size_t, httplib::DataSink& sink) {
            const std::string event = s.Event();
            // A failed write means the client is gone, and returning false ends the stream.
            if (!sink.write(event.data(), event.size())) return false;
            std::unique_lock<std::mutex> lock(s.mutex);
            // Taken only after Event has released the same mutex. The condition is tested before
            // the first wait, so a Stop that came during the write is noticed at once.
            s.changed.wait_for(lock, std::chrono::milliseconds(50), [&s] { return s.stopping; });
            if (s.stopping) sink.done();
            return true;
        });
    });
    if (options.port > 0) {
        if (!s.server.bind_to_port(options.listen, options.port)) {
            *error = "cannot listen on " + options.listen + " port " + std::to_string(options.port);
            return false;
        }
        s.port = options.port;
    } else {
        // Gives the port the system chose, or a negative number on failure. Url needs the chosen
        // one.
        s.port = s.server.bind_to_any_port(options.listen);
        if (s.port < 0) {
            *error = "cannot listen on " + options.listen;
            return false;
        }
    }
    // listen_after_bind blocks until the server is stopped, hence the thread. Binding was done
    // above, so its errors have already reached the caller.
    s.thread = std::thread([&s] { s.server.listen_after_bind(); });
    return true;
}

std::string ControlSurface::Url() const {
    const State& s = *m_state;
    const bool v6 = s.listen.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + s.listen + "]" : s.listen) + ":" + std::to_string(s.port) + "/?token=" + s.token;
}

// May be called more than once, and the destructor calls it again: the server is stopped and
// joined only while its thread is joinable. `stopping` is not cleared afterwards, so a surface is
// meant for one run.
void ControlSurface::Stop() {
    State& s = *m_state;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = true;
    }
    // Wakes the waiting event streams before the join, so that they end themselves and do not hold
    // up the server's shutdown.
    s.changed.notify_all();
    if (s.thread.joinable()) {
        s.server.stop();
        s.thread.join();
    }
}

// Keeps only the latest value of each name; a value that is replaced between two events is not
// shown.
void ControlSurface::PublishWatch(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->values[name] = value;
}

void ControlSurface::PublishFrames(const float* frames, size_t count, int32_t channels) {
    State& s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    // A block with another channel count than the patch records is dropped, as the rings are laid
    // out for that count.
    if (channels != s.channels || channels <= 0) return;
    const size_t C = static_cast<size_t>(channels);
    for (size_t f = 0; f < count; ++f) {
        // Frames are interleaved: with two channels, frame 3 of channel 1 is at 3 * 2 + 1 = 7. The
        // index moves on only after every channel of the frame is stored.
        for (size_t c = 0; c < C; ++c) s.scope[c][s.scope_at] = frames[f * C + c];
        s.scope_at = (s.scope_at + 1) % kScopeFrames;
    }
}

void ControlSurface::PublishStats(const PlayerStats& stats) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stats = stats;
}

// The order of these calls is the order of the log, and so of the session file. `change` must not
// be null.
void ControlSurface::Applied(std::unique_ptr<LiveChange> change) {
    // Done before the lock is taken, so freeing what the action holds does not keep the event
    // streams waiting.
    change->apply = nullptr;  // what it holds goes here, on the main thread
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->log.push_back(std::move(*change));
}

// Sorts the log into two shapes: pin changes become entries of "at", one each, and transport
// changes become [time, value] pairs under their own name.
std::string ControlSurface::SessionJson(int64_t frames) const {
    const State& s = *m_state;
    const double rate = s.renderer.GetHost().SampleRate();
    Json j;
    j["duration"] = TimeOf(frames, rate);
    Json at = Json::array(), transport = Json::object();
    std::lock_guard<std::mutex> lock(m_state->mutex);
    for (const LiveChange& c : s.log) {
        if (c.transport) {
            // "transport.tempo" is filed under "tempo". The first push_back on a new key turns its
            // null into an array. A tempo of 120 at clock 72000 and 48000 Hz becomes [1.5, 120].
            transport[c.pin.substr(c.pin.find('.') + 1)].push_back({TimeOf(c.clock, rate), Json::parse(c.value)});
            continue;
        }
        Json entry;
        entry["time"] = TimeOf(c.clock, rate);
        entry[c.panel ? "panel" : "set"] = Json{{c.pin, Json::parse(c.value)}};
        at.push_back(entry);
    }
    j["at"] = at;
    // Left out when the transport was not touched, so such a session has only "duration" and "at".
    if (!transport.empty()) j["transport"] = transport;
    return j.dump(2) + "\n";
}

// Writes the whole text to a temporary file first and renames it over the target, so a failed
// write leaves the old file as it was. `error` must not be null.
bool WriteTextFile(const std::string& path, const std::string& text, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target = path;
    // A rename onto a link would replace the link itself, so it is first resolved to the file it
    // points to.
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        target = fs::canonical(target, ec);
        if (ec) {
            *error = "a link to nothing";
            return false;
        }
    }
    // A missing file is no error here: `exists` is then false and a new file is made.
    const fs::file_status status = fs::status(target, ec);
    const bool exists = fs::exists(status);
    if (exists && !fs::is_regular_file(status)) {
        *error = "not an ordinary file; expected a file name";
        return false;
    }
    // In the target's own directory, because a rename does not work across file systems. The
    // process id keeps two processes from sharing it: "a.json" becomes "a.json.othost-part-1234"
    // in process 1234.
    const fs::path part =
        target.parent_path() / (target.filename().string() + ".othost-part-" + std::to_string(getpid()));
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        // Closed before the test, since buffered text may fail to reach the disk only when it is
        // flushed.
        out.close();
        if (!out) {
            fs::remove(part, ec);
            *error = "cannot write " + part.string();
            return false;
        }
    }
    // Has to come before the rename, so that the new file takes the old name with the old mode
    // already set.
    if (exists) fs::permissions(part, status.permissions(), ec);
    fs::rename(part, target, ec);
    if (ec) {
        fs::remove(part, ec);
        *error = "cannot replace it: " + ec.message();
        return false;
    }
    return true;
}

}  // namespace othost::ui
