#include "engine/frames.h"

#include "engine/log.h"
#include "engine/text.h"

namespace engine {
namespace {

// How many frames one browser remembers; the oldest go first beyond that.
constexpr std::size_t kMaxFrames = 512;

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
        return make_userfree(std::to_string(from(self)->record->id));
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

Ref<cef_frame_t> FrameTable::sub_frame(std::uint64_t id, const std::string& url) {
    std::shared_ptr<Record> record;
    {
        std::lock_guard lock(mutex_);
        auto it = frames_.find(id);
        if (it != frames_.end()) record = it->second;
    }
    if (!record) {
        record = std::make_shared<Record>();
        record->id = id;
        record->url = url;
    }
    return SubFrame::adopt(new SubFrame(std::move(record)));
}

}  // namespace engine
