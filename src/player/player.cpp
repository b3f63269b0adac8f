#include "player/player.h"

#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>

#include "base/env.h"
#include "base/io.h"
#include "base/text.h"
#include "crash/state/state.h"
#include "events/events.h"
#include "player/load_watch.h"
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
// Seconds: libmpv's network time-out, and the longest a file may take to open or wait for the
// network while it plays before it ends in an error.
constexpr base::Switch NETWORK_TIMEOUT{"MIRN_DESKTOP_MPV_NETWORK_TIMEOUT"};
constexpr double DEFAULT_NETWORK_TIMEOUT = 30;

constexpr char VERSION_UNAVAILABLE[] = "mpv (version unavailable)";

// libmpv's hook between the end of a file and the choice of the next.
constexpr char kAfterEndFile[] = "on_after_end_file";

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

double network_timeout() {
    auto value = NETWORK_TIMEOUT.value();
    if (!value) return DEFAULT_NETWORK_TIMEOUT;
    const std::string text(*value);
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > 86400) {
        base::log_line("[mpv] ", NETWORK_TIMEOUT.name(),
                       " is not a number of seconds (0 to 86400); ", "the time-out stays at 30 s");
        return DEFAULT_NETWORK_TIMEOUT;
    }
    return seconds;
}

// libmpv's log levels, the least verbose first.
constexpr std::string_view LOG_LEVELS[] = {"no",     "fatal", "error", "warn", "info",
                                           "status", "v",     "debug", "trace"};
constexpr std::size_t WARN = 3;

std::optional<std::size_t> level_rank(std::string_view level) {
    for (std::size_t i = 0; i < std::size(LOG_LEVELS); ++i) {
        if (LOG_LEVELS[i] == level) return i;
    }
    return std::nullopt;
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

base::Result<void> configure(mpv_handle* handle, const std::string& hwdec, double timeout) {
    if (auto set = ffi::set_option(handle, "hwdec", hwdec); !set) return set;
    // A connection that answers nothing for that long fails the load.
    char seconds[64];
    auto [end, ec] = std::to_chars(seconds, seconds + sizeof seconds, timeout);
    if (ec == std::errc()) {
        if (auto set = ffi::set_option(handle, "network-timeout", std::string(seconds, end)); !set)
            return set;
    }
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

// The page's view of the observed `name`, a playlist or one of its entries: its own entries only.
// `value` is libmpv's value of "playlist" itself, or of a sub-property, which is read again whole.
json::Value own_view(mpv_handle* handle, const std::string& name, json::Value value,
                     PageEntries& page) {
    auto own = page.own.lock();
    if (!own) return nullptr;
    if (name != "playlist") {
        auto read = ffi::get_property(handle, "playlist");
        value = read ? std::move(read).value() : json::Value();
    }
    auto view =
        filter::playlist_view(name, value, [&](std::int64_t id) { return own->contains(id); });
    return view ? std::move(*view) : json::Value();
}

// Takes out of the playlist every entry the page did not add: the entries of a playlist that
// libmpv read and put in its place. At libmpv's "on_after_end_file" hook, so none of them is
// loaded: the next file is chosen once the hook goes on.
void prune(mpv_handle* handle, PageEntries& page, events::EventPump& pump) {
    auto own = page.own.lock();
    if (!own) return;
    auto playlist = ffi::get_property(handle, "playlist");
    if (!playlist || !playlist->is_array()) return;
    std::vector<std::size_t> foreign;
    for (std::size_t i = 0; i < playlist->size(); ++i) {
        const json::Value& entry = (*playlist)[i];
        const json::Value id = entry.is_object() ? entry.value("id", json::Value()) : json::Value();
        if (!id.is_number_integer() || !own->contains(id.get<std::int64_t>())) foreign.push_back(i);
    }
    if (foreign.empty()) return;
    // From the last, so the earlier indexes stay as read.
    for (auto it = foreign.rbegin(); it != foreign.rend(); ++it) {
        (void)ffi::command(handle, {"playlist-remove", std::to_string(*it)});
    }
    const std::string text =
        "a server's page plays only what it names: " + std::to_string(foreign.size()) +
        " entries of a playlist read from the network were not played";
    base::log_line("[mpv] ", text);
    pump.push(events::MpvEvent::Log{"warn", "mirn", text});
}

// One libmpv event into the pump; false when the loop must end. Ends of files go through
// `end_file`.
bool forward(ffi::Event event, mpv_handle* handle, events::EventPump& pump, PageEntries& page,
             LoadWatch& watch, const EventSettings& settings) {
    using Kind = ffi::Event::Kind;
    switch (event.kind) {
        case Kind::Shutdown:
            return false;
        case Kind::LogMessage: {
            std::string text = trim_end(std::move(event.text));
            watch.log(event.prefix, text);
            if (settings.log_rank) {
                auto rank = level_rank(event.level);
                if (!rank || *rank > *settings.log_rank) return true;  // asked for the causes only
            }
            base::log_line("[mpv/", event.level, "] [", event.prefix, "] ", text);
            if (auto heard = filter::log_text(event.level, text, page.sources)) {
                pump.push(events::MpvEvent::Log{std::move(event.level), std::move(event.prefix),
                                                std::move(*heard)});
            }
            return true;
        }
        case Kind::StartFile:
            watch.started(LoadWatch::Clock::now());
            pump.push(events::MpvEvent::StartFile{});
            return true;
        case Kind::EndFile:
            return true;
        case Kind::FileLoaded:
            watch.loaded();
            pump.push(events::MpvEvent::FileLoaded{});
            return true;
        case Kind::PlaybackRestart:
            pump.push(events::MpvEvent::Seeked{});
            return true;
        case Kind::PropertyChange:
            watch.property(event.name, event.value, LoadWatch::Clock::now());
            if (page.server() && filter::is_playlist(event.name)) {
                event.value = own_view(handle, event.name, std::move(event.value), page);
            }
            pump.push(events::MpvEvent::property(std::move(event.name), std::move(event.value)));
            return true;
        case Kind::Hook:
            if (event.name == kAfterEndFile) prune(handle, page, pump);
            ffi::hook_continue(handle, event.hook_id);
            return true;
        case Kind::None:
        case Kind::Other:
            return true;
    }
    return true;
}

// The end of a file: its error first, with the cause the watch knows, then the end. A file the
// watch ended (libmpv reports a stop) ends with an error.
void end_file(const ffi::Event& event, LoadWatch& watch, events::EventPump& pump) {
    auto failure = watch.ended(event.error, LoadWatch::Clock::now());
    if (failure) pump.push(events::MpvEvent::Error{failure->code, std::move(failure->message)});
    const bool given_up = failure && event.error >= 0;
    pump.push(
        events::MpvEvent::Eof{given_up ? events::EofReason::Error : eof_reason(event.reason)});
}

// At most this many log lines are read, and other events kept, after an end of file before it is
// pushed.
constexpr std::size_t kHeldAtEnd = 256;

// Undoes a creation whose render context is attached: the context first, then the core.
void release_attached(ffi::Core core) {
    (void)render::linux::detach(core);
}

}  // namespace

MpvPlayer::MpvPlayer(std::shared_ptr<events::EventPump> pump, ffi::Core core,
                     std::shared_ptr<PageEntries> page)
    : pump_(std::move(pump)), core_(std::move(core)), page_(std::move(page)) {}

void pump_events(ffi::Core core, std::shared_ptr<events::EventPump> pump,
                 std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<PageEntries> page,
                 EventSettings settings) {
    using Kind = ffi::Event::Kind;
    LoadWatch watch(settings.network_timeout);
    // libmpv hands out queued events and property changes before queued log messages, and the
    // lines that say why a file failed were written before its end: an end waits until libmpv
    // has nothing more queued, reading the log lines meanwhile and keeping the other events, in
    // order, for after it.
    std::optional<ffi::Event> ending;
    std::deque<ffi::Event> after;
    std::size_t lines = 0;
    while (running->load()) {
        ffi::Event event;
        if (!ending && !after.empty()) {
            event = std::move(after.front());
            after.pop_front();
        } else {
            event = ffi::wait_event(core.get(), ending ? 0.0 : 0.1);
        }
        if (ending) {
            if (event.kind == Kind::LogMessage && lines < kHeldAtEnd) {
                ++lines;
                (void)forward(std::move(event), core.get(), *pump, *page, watch, settings);
                continue;
            }
            if (event.kind != Kind::None && event.kind != Kind::Shutdown &&
                after.size() < kHeldAtEnd) {
                after.push_back(std::move(event));
                continue;
            }
            end_file(*ending, watch, *pump);
            ending.reset();
            if (event.kind != Kind::None) after.push_back(std::move(event));
            continue;
        }
        if (event.kind == Kind::EndFile) {
            ending = std::move(event);
            lines = 0;
            continue;
        }
        if (!forward(std::move(event), core.get(), *pump, *page, watch, settings)) break;
        if (auto cause = watch.give_up(LoadWatch::Clock::now())) {
            base::log_line("[mpv] ", cause->c_str(), "; the file ends in an error");
            // As libmpv goes on after a file that failed; its end then carries the cause.
            (void)ffi::command(core.get(), {"playlist-next", "force"});
        }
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
    const framework::AppHandle& app, std::shared_ptr<events::EventPump> pump, MpvInitConfig config,
    filter::Sources sources) {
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
    const double timeout = network_timeout();
    if (auto set = configure(handle, *hwdec, timeout); !set) return std::move(set).take_error();
    if (auto initialized = ffi::initialize(handle); !initialized) {
        return std::move(initialized).take_error();
    }

    auto page = std::make_shared<PageEntries>(sources);
    if (page->server()) {
        if (auto added = ffi::hook_add(handle, kAfterEndFile, 0); !added) {
            return std::move(added).take_error();
        }
    }

    const std::string level = utf8_value(LOG_LEVEL).value_or("warn");
    EventSettings settings{
        std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(timeout * 1000))),
        std::nullopt};
    // The causes of failed loads come in warnings: a quieter level gets them too, and the event
    // thread keeps the lines above that level to itself.
    std::string asked = level;
    if (auto rank = level_rank(level); rank && *rank < WARN) {
        settings.log_rank = *rank;
        asked = LOG_LEVELS[WARN];
    }
    auto level_c = ffi::cstr(asked);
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

    Owned player(new MpvPlayer(pump, core, page), [](MpvPlayer* p) { delete p; });
    auto thread = base::spawn_thread({.name = "mpv-events"},
                                     [core, pump, running = player->running_, page, settings] {
                                         pump_events(core, pump, running, page, settings);
                                     });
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
    return add_entry({"loadfile", url, "replace"});
}

base::Result<void> MpvPlayer::add_entry(const std::vector<std::string>& args) {
    auto own = page_->own.lock();
    if (!own) return base::err("the player's playlist record is poisoned");
    auto answer = ffi::command_ret(handle(), args);
    if (!answer) return std::move(answer).take_error();
    if (answer->is_object() && answer->contains("playlist_entry_id")) {
        const json::Value& id = (*answer)["playlist_entry_id"];
        if (id.is_number_integer()) own->insert(id.get<std::int64_t>());
    }
    return {};
}

base::Result<void> MpvPlayer::command(const std::vector<std::string>& args) {
    if (filter::command_name(args) == "loadfile") return add_entry(args);
    return ffi::command(handle(), args);
}

base::Result<json::Value> MpvPlayer::get_property(const std::string& name) {
    if (!page_->server() || !filter::is_playlist(name)) return ffi::get_property(handle(), name);
    auto own = page_->own.lock();
    if (!own) return base::err("the player's playlist record is poisoned");
    auto playlist = ffi::get_property(handle(), "playlist");
    if (!playlist) return std::move(playlist).take_error();
    auto view =
        filter::playlist_view(name, *playlist, [&](std::int64_t id) { return own->contains(id); });
    if (!view) return base::err(ffi::error_string(ffi::PROPERTY_UNAVAILABLE));
    return std::move(*view);
}

void MpvPlayer::stop_events() {
    running_->store(false);
    ffi::wakeup(handle());
    if (auto slot = thread_.lock()) {
        if (*slot) {
            (void)(*slot)->join();  // a thread that ended with a panic is gone all the same
            slot->reset();
        }
    }
}

base::Result<void> MpvPlayer::finish(Owned player) {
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

base::Result<void> MpvPlayer::destroy(Owned player) {
    player->stop_events();
    return finish(std::move(player));
}

std::optional<base::Result<void>> MpvPlayer::destroy_unless_left(
    Owned player, const std::shared_ptr<const std::atomic<bool>>& left) {
    player->stop_events();
    // Answered only once the core's own thread is free again: a core stuck in a stream or an
    // audio server would hold the main thread in the render context's free, which waits for it.
    (void)ffi::get_property(player->handle(), "idle-active");
    if (left->load()) {
        // Kept whole for the rest of the process: dropping the core's last reference would wait
        // for the stuck core again.
        (void)player.release();
        return std::nullopt;
    }
    return finish(std::move(player));
}

base::Result<void> set_geometry(const MpvRect& rect) {
    return render::linux::set_geometry(rect);
}

}  // namespace mpv::real
