#include "mpv/player.h"

#include <charconv>
#include <clocale>
#include <mutex>
#include <string_view>

#include "base/env.h"
#include "base/io.h"
#include "base/text.h"
#include "crash/crash.h"
#include "events/events.h"
#include "render/linux/video.h"

namespace mpv {

std::vector<std::string> observed_list(const MpvInitConfig& config) {
    std::vector<std::string> names = {
        "time-pos",
        "duration",
        "pause",
        "core-idle",
        "paused-for-cache",
        "demuxer-cache-time",
        "eof-reached",
        "seeking",
        "speed",
        "volume",
        "mute",
        "width",
        "height",
        "track-list",
        "hwdec-current",
        "file-format",
        "video-out-params/pixelformat",
        "frame-drop-count",
        "decoder-frame-drop-count",
    };
    if (config.observe) {
        for (const std::string& name : *config.observe) {
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
    }
    return names;
}

}  // namespace mpv

namespace mpv::real {
namespace {

constexpr base::Switch LOG_FILE{"MIRN_DESKTOP_MPV_LOG_FILE"};
constexpr base::Switch MSG_LEVEL{"MIRN_DESKTOP_MPV_MSG_LEVEL"};
constexpr base::Switch LOG_LEVEL{"MIRN_DESKTOP_MPV_LOG_LEVEL"};

constexpr char VERSION_UNAVAILABLE[] = "mpv (version unavailable)";

void force_c_numeric_locale() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libmpv refuses to start under a locale whose decimal point is not ".".
        if (!std::setlocale(LC_NUMERIC, "C")) {
            base::log_line("[mpv] could not set LC_NUMERIC=C; mpv_create is about to fail");
        }
    });
}

// The switch's value when it is set and valid UTF-8.
std::optional<std::string> utf8_value(const base::Switch& s) {
    auto value = s.value();
    if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
    return std::string(*value);
}

base::Result<std::string> hwdec_choice(const std::optional<std::string>& hwdec) {
    if (!hwdec) return std::string("auto-safe");
    if (*hwdec == "auto-safe" || *hwdec == "no") return *hwdec;
    return base::err("unsupported hwdec value " + base::quoted(*hwdec, hwdec->size()));
}

struct OptionRow {
    const char* name;
    const char* value;
    bool if_present;  // libmpv builds without it still play
};

// Why each is set: the page is the whole UI, so libmpv draws none of its own and reads nothing
// from the user's configuration or terminal.
constexpr OptionRow OPTIONS[] = {
    // every decoded frame reaches the renderer, even broken ones at the start of a stream
    {"vd-lavc-show-all", "yes", false},
    // no terminal output or input; log messages come through the event thread instead
    {"terminal", "no", false},
    // the core stays up between files
    {"idle", "yes", false},
    // the last frame stays at the end, so the page decides what comes next
    {"keep-open", "yes", false},
    // the page draws the controls
    {"osc", "no", true},
    {"osd-level", "0", true},
    // the page handles the keys
    {"input-default-bindings", "no", true},
    {"input-vo-keyboard", "no", true},
    // no mpv.conf, scripts' configuration or profiles of the user's
    {"config", "no", false},
    // A playlist, EDL or CUE sheet that came from the network (an http URL serves one whatever
    // its name) may name only network media: not local files, devices or libavfilter graphs,
    // which can write files. libmpv's default; pinned, since the page names any http URL.
    {"load-unsafe-playlists", "no", false},
    // No youtube-dl: the hook would start a program for any http URL the page names.
    {"ytdl", "no", true},
    // live HLS starts at its first segment, so the page can seek back through the window
    {"demuxer-lavf-o", "live_start_index=0", false},
    // room for seeking back in streams without a new download
    {"demuxer-max-back-bytes", "150MiB", false},
};

base::Result<void> configure(mpv_handle* handle, const std::string& hwdec) {
    if (auto set = ffi::set_option(handle, "hwdec", hwdec); !set) return set;
    for (const OptionRow& row : OPTIONS) {
        auto set = row.if_present ? ffi::set_option_if_present(handle, row.name, row.value)
                                  : ffi::set_option(handle, row.name, row.value);
        if (!set) return set;
    }
    if (auto file = utf8_value(LOG_FILE); file && !file->empty()) {
        if (auto set = ffi::set_option(handle, "log-file", *file); !set) return set;
        const std::string level = utf8_value(MSG_LEVEL).value_or("all=v");
        if (auto set = ffi::set_option(handle, "msg-level", level); !set) return set;
    }
    return {};
}

std::string trim_end(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                             text.back() == '\r' || text.back() == '\f' || text.back() == '\v')) {
        text.pop_back();
    }
    return text;
}

events::EofReason eof_reason(ffi::EndReason reason) {
    switch (reason) {
        case ffi::EndReason::Eof:
            return events::EofReason::Eof;
        case ffi::EndReason::Stop:
            return events::EofReason::Stop;
        case ffi::EndReason::Quit:
            return events::EofReason::Quit;
        case ffi::EndReason::Error:
            return events::EofReason::Error;
        case ffi::EndReason::Redirect:
            return events::EofReason::Redirect;
        case ffi::EndReason::Unknown:
            break;
    }
    return events::EofReason::Unknown;
}

// One libmpv event into the pump; false when the loop must end.
bool forward(ffi::Event event, events::EventPump& pump) {
    using Kind = ffi::Event::Kind;
    switch (event.kind) {
        case Kind::Shutdown:
            return false;
        case Kind::LogMessage: {
            events::MpvEvent::Log log{std::move(event.level), std::move(event.prefix),
                                      trim_end(std::move(event.text))};
            base::log_line("[mpv/", log.level, "] [", log.prefix, "] ", log.text);
            pump.push(std::move(log));
            return true;
        }
        case Kind::StartFile:
            pump.push(events::MpvEvent::StartFile{});
            return true;
        case Kind::EndFile:
            if (event.error < 0) {
                pump.push(events::MpvEvent::Error{event.error, ffi::error_string(event.error)});
            }
            pump.push(events::MpvEvent::Eof{eof_reason(event.reason)});
            return true;
        case Kind::FileLoaded:
            pump.push(events::MpvEvent::FileLoaded{});
            return true;
        case Kind::PlaybackRestart:
            pump.push(events::MpvEvent::Seeked{});
            return true;
        case Kind::PropertyChange:
            pump.push(events::MpvEvent::property(std::move(event.name), std::move(event.value)));
            return true;
        case Kind::None:
        case Kind::Other:
            return true;
    }
    return true;
}

// Undoes a creation whose render context is attached: the context first, then the core.
void release_attached(ffi::Core core) {
    (void)render::linux::detach(core);
}

}  // namespace

MpvPlayer::MpvPlayer(std::shared_ptr<events::EventPump> pump, ffi::Core core)
    : pump_(std::move(pump)), core_(std::move(core)) {}

void pump_events(ffi::Core core, std::shared_ptr<events::EventPump> pump,
                 std::shared_ptr<std::atomic<bool>> running) {
    while (running->load()) {
        if (!forward(ffi::wait_event(core.get(), 0.1), *pump)) break;
    }
}

std::string start_option(std::optional<double> start_sec) {
    if (!start_sec || !(*start_sec > 0)) return "none";
    char text[400];
    auto [end, ec] = std::to_chars(text, text + sizeof text, *start_sec, std::chars_format::fixed);
    if (ec != std::errc()) return "none";
    return "+" + std::string(text, end);
}

base::Result<std::pair<MpvPlayer::Owned, MpvSetup>> MpvPlayer::init(
    const framework::AppHandle& app, std::shared_ptr<events::EventPump> pump,
    MpvInitConfig config) {
    force_c_numeric_locale();
    auto created = ffi::create();
    if (!created) return std::move(created).take_error();
    // From here on every early return lets go of the core, which destroys it (or hands it to a
    // late attach job, which lets go of it when it runs).
    ffi::Core core = std::move(created).value();
    mpv_handle* handle = core.get();

    auto hwdec = hwdec_choice(config.hwdec);
    if (!hwdec) return std::move(hwdec).take_error();
    // libmpv renders through our render context into the window's GL surface.
    if (auto set = ffi::set_option(handle, "vo", "libmpv"); !set)
        return std::move(set).take_error();
    if (auto ready = render::linux::pre_init(app); !ready) return std::move(ready).take_error();
    if (auto set = configure(handle, *hwdec); !set) return std::move(set).take_error();
    if (auto initialized = ffi::initialize(handle); !initialized) {
        return std::move(initialized).take_error();
    }

    const std::string level = utf8_value(LOG_LEVEL).value_or("warn");
    auto level_c = ffi::cstr(level);
    if (!level_c) return std::move(level_c).take_error();
    // A level libmpv does not know only means no log messages.
    (void)ffi::request_log_messages(handle, *level_c);

    if (config.volume) {
        const double volume = std::clamp(*config.volume, 0.0, 100.0);
        if (auto set = ffi::set_property(handle, "volume", volume); !set) {
            return std::move(set).take_error();
        }
    }
    if (config.muted) {
        if (auto set = ffi::set_property(handle, "mute", *config.muted); !set) {
            return std::move(set).take_error();
        }
    }
    MpvSetup setup;
    setup.observed = observed_list(config);
    for (const std::string& name : setup.observed) {
        if (auto watched = ffi::observe(handle, name); !watched) {
            return std::move(watched).take_error();
        }
    }
    if (auto attached = render::linux::attach(app, core); !attached) {
        return std::move(attached).take_error();
    }
    auto version = ffi::get_string_property(handle, "mpv-version");
    setup.mpv_version = version ? std::move(version).value() : VERSION_UNAVAILABLE;

    Owned player(new MpvPlayer(pump, core), [](MpvPlayer* p) { delete p; });
    auto thread = base::spawn_thread(
        {.name = "mpv-events"},
        [core, pump, running = player->running_] { pump_events(core, pump, running); });
    if (!thread) {
        release_attached(std::move(core));
        return base::err("could not start the mpv event thread: " + thread.error());
    }
    if (auto slot = player->thread_.lock()) slot->emplace(std::move(*thread));
    crash::PLAYERS.fetch_add(1);
    crash::note_state(crash::STATE_PLAYER_OPEN, true);
    return std::pair<Owned, MpvSetup>(std::move(player), std::move(setup));
}

base::Result<void> MpvPlayer::load(
    const std::string& url, std::optional<double> start_sec,
    const std::optional<std::map<std::string, std::string>>& headers) {
    json::Value fields = json::Value::array();
    if (headers) {
        for (const auto& [key, value] : *headers) fields.push_back(key + ": " + value);
    }
    // Always set, so the headers of an earlier load never carry over.
    if (auto set = ffi::set_property(handle(), "http-header-fields", fields); !set) return set;
    if (auto set = ffi::set_option(handle(), "start", start_option(start_sec)); !set) return set;
    return ffi::command(handle(), {"loadfile", url, "replace"});
}

base::Result<void> MpvPlayer::destroy(Owned player) {
    player->running_->store(false);
    ffi::wakeup(player->handle());
    if (auto slot = player->thread_.lock()) {
        if (*slot) {
            (void)(*slot)->join();  // a thread that ended with a panic is gone all the same
            slot->reset();
        }
    }
    // A time-out leaves the detach job queued with the render state, which holds the core: the
    // job frees the context and then the core when the main thread gets to it.
    base::Result<void> detached = render::linux::detach(player->core_);
    std::shared_ptr<events::EventPump> pump = player->pump_;
    player.reset();  // the core goes here unless the render state still holds it

    std::uint32_t count = crash::PLAYERS.load();
    while (count > 0 && !crash::PLAYERS.compare_exchange_weak(count, count - 1)) {
    }
    crash::note_state(crash::STATE_PLAYER_OPEN, count > 1);
    pump->clear();
    return detached;
}

base::Result<void> set_geometry(const MpvRect& rect) {
    return render::linux::set_geometry(rect);
}

}  // namespace mpv::real
