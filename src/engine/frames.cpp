/*
 * Keeps the id and latest URL of a browser's frames, and a short queue of navigations that are
 * about to happen. `update` creates or refreshes a record, and `sub_frame` wraps one in a counted
 * `cef_frame_t` that reads the shared record, so an object handed out earlier shows later URLs.
 * Separately, `hint` and `expect_main` queue the origin of a coming navigation, and `take_hint`
 * uses it up when the URL matches. The table has one mutex and each record has another for its
 * URL; where both are held, the table's is taken first.
 */
#include "engine/frames.h"

#include <glib.h>

#include "engine/log.h"
#include "engine/text.h"

namespace engine {
namespace {

// How many frames one browser remembers; the oldest go first beyond that.
constexpr std::size_t kMaxFrames = 512;
// Navigation hints not matched by then are stale.
constexpr std::size_t kMaxHints = 64;
// Ten seconds in microseconds, the unit of `g_get_monotonic_time`.
constexpr std::int64_t kHintLifeUs = 10'000'000;

// Shares ownership of its record, so the object stays usable after the table has dropped that
// record.
struct SubFrame : Counted<cef_frame_t, SubFrame> {
    std::shared_ptr<FrameTable::Record> record;
    explicit SubFrame(std::shared_ptr<FrameTable::Record> r) : record(std::move(r)) {
        table.is_main = &is_main;
        table.get_url = &get_url;
        table.execute_java_script = &execute_java_script;
        table.get_identifier = &get_identifier;
    }
    static int is_main(cef_frame_t*) noexcept { return 0; }
    static cef_string_userfree_t get_url(cef_frame_t* self) noexcept {
        const auto& r = *from(self)->record;
        std::lock_guard lock(r.mutex);
        return make_userfree(r.url);
    }
    static cef_string_userfree_t get_identifier(cef_frame_t* self) noexcept {
        // Read without the lock because the id is set before the record is shared and does not
        // change afterwards. An id of 0 gives an empty string.
        std::uint64_t id = from(self)->record->id;
        return make_userfree(id ? std::to_string(id) : std::string());
    }
    // WebKit's UI side runs scripts in the main frame only.
    static void execute_java_script(cef_frame_t*, const cef_string_t*, const cef_string_t*,
                                    int) noexcept {
        log("execute_java_script on a sub-frame does nothing in this engine");
    }
};

}  // namespace

void FrameTable::update(std::uint64_t id, bool main, std::string url) {
    std::lock_guard lock(mutex_);
    if (main) main_id_ = id;
    auto it = frames_.find(id);
    if (it == frames_.end()) {
        if (frames_.size() >= kMaxFrames) frames_.erase(frames_.begin());
        auto record = std::make_shared<Record>();
        record->id = id;
        it = frames_.emplace(id, std::move(record)).first;
    }
    Record& record = *it->second;
    std::lock_guard record_lock(record.mutex);
    record.url = std::move(url);
}

std::uint64_t FrameTable::main_id() const {
    std::lock_guard lock(mutex_);
    return main_id_;
}

void FrameTable::hint(std::uint64_t id, bool main, std::string frame_url, std::string url) {
    std::lock_guard lock(mutex_);
    if (hints_.size() >= kMaxHints) hints_.pop_front();
    // The time is taken under the lock, so the queue stays in time order. `take_hint` relies on
    // that when it drops stale entries from the front only.
    hints_.push_back({{id, main, std::move(frame_url)}, std::move(url), g_get_monotonic_time()});
}

void FrameTable::expect_main(std::string url) {
    std::lock_guard lock(mutex_);
    if (hints_.size() >= kMaxHints) hints_.pop_front();
    // Before the main frame is reported `main_id_` is 0, so the origin then says "main" with an
    // unknown id.
    hints_.push_back({{main_id_, true, {}}, std::move(url), g_get_monotonic_time()});
}

void FrameTable::set_main_loading(bool loading) {
    std::lock_guard lock(mutex_);
    main_loading_ = loading;
}

bool FrameTable::main_loading() const {
    std::lock_guard lock(mutex_);
    return main_loading_;
}

std::optional<FrameTable::Origin> FrameTable::take_hint(const std::string& url) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = g_get_monotonic_time();
    while (!hints_.empty() && now - hints_.front().at_us > kHintLifeUs) hints_.pop_front();
    // The oldest match wins and is removed, so two navigations to one URL need two hints.
    for (auto it = hints_.begin(); it != hints_.end(); ++it) {
        if (it->url != url) continue;
        Origin origin = std::move(it->origin);
        hints_.erase(it);
        return origin;
    }
    return std::nullopt;
}

Ref<cef_frame_t> FrameTable::sub_frame(std::uint64_t id, const std::string& url) {
    std::shared_ptr<Record> record;
    {
        std::lock_guard lock(mutex_);
        auto it = frames_.find(id);
        if (it != frames_.end()) record = it->second;
    }
    if (!record) {
        // This record is not entered in the table, so it keeps the given URL and later updates do
        // not reach it.
        record = std::make_shared<Record>();
        record->id = id;
        record->url = url;
    }
    return SubFrame::adopt(new SubFrame(std::move(record)));
}

}  // namespace engine
