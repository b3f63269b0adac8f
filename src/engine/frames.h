#pragma once

// The frames of one browser as the web-process extension reports them: identity, main-frame
// flag and URL, known from the moment a document starts in the frame. The program gets them as
// cef_frame_t objects (the main frame is the browser's own frame object).

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    // Which frame a navigation comes from, as far as the layer learnt it before WebKit asked.
    struct Origin {
        std::uint64_t id = 0;  // 0: not known
        bool main = false;
        std::string frame_url;
    };
    // The extension saw a frame start a navigation to `url` (main thread).
    void hint(std::uint64_t id, bool main, std::string frame_url, std::string url);
    // The engine itself loads `url` in the main frame.
    void expect_main(std::string url);
    // The main frame's provisional load runs (main thread).
    void set_main_loading(bool loading);
    bool main_loading() const;
    // The frame of a navigation to `url`, taken from the hints; none when no hint names it.
    std::optional<Origin> take_hint(const std::string& url);

    // A frame object for a sub-frame; its URL follows later reports. Any thread.
    Ref<cef_frame_t> sub_frame(std::uint64_t id, const std::string& url);

    struct Record {
        std::uint64_t id = 0;
        mutable std::mutex mutex;
        std::string url;  // guarded by mutex
    };

  private:
    struct Hint {
        Origin origin;
        std::string url;
        std::int64_t at_us = 0;
    };
    mutable std::mutex mutex_;  // guards the fields below
    std::uint64_t main_id_ = 0;
    bool main_loading_ = false;
    std::deque<Hint> hints_;
    std::map<std::uint64_t, std::shared_ptr<Record>> frames_;
};

}  // namespace engine
