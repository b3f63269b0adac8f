#pragma once

// The frames of one browser as the web-process extension reports them: identity, main-frame
// flag and URL, known from the moment a document starts in the frame. The program gets them as
// cef_frame_t objects (the main frame is the browser's own frame object).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/object.h"

namespace engine {

class BrowserCore;

class FrameTable {
  public:
    // A new document in a frame (main thread).
    void update(std::uint64_t id, bool main, std::string url);
    // The main frame's id; 0 before the extension reported it.
    std::uint64_t main_id() const;
    // A frame object for a sub-frame; its URL follows later reports. Any thread.
    Ref<cef_frame_t> sub_frame(std::uint64_t id, const std::string& url);

    struct Record {
        std::uint64_t id = 0;
        mutable std::mutex mutex;
        std::string url;  // guarded by mutex
    };

  private:
    mutable std::mutex mutex_;  // guards the fields below
    std::uint64_t main_id_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Record>> frames_;
};

}  // namespace engine
