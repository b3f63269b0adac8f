#pragma once

// The page host of the tests: it records every script the program has the page run, in order,
// and can pass each on to a real page (support/page.h's host hands them to the main window's
// view). For the event pump's thread, which talks to the page only through it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "page_host/webview_host.h"
#include "support/wait.h"

namespace support {

class RecordingHost : public host::WebviewHost {
  public:
    using Forward = std::function<void(const std::string& script)>;

    // Records only.
    RecordingHost() = default;
    // Records, then hands each script to `forward`.
    explicit RecordingHost(Forward forward) : forward_(std::move(forward)) {}

    void eval(const std::string& script) override;
    void open_devtools() override {}

    // Every script so far, in order.
    std::vector<std::string> scripts() const;
    // The player events of the `__emit` batches so far, one by one, as the page's `__emit` gets
    // them.
    std::vector<json::Value> player_events() const;
    // Forgets what it recorded.
    void clear();

    // Until at least `count` scripts have come: all of them; else an error that says how many
    // came of how many it waited for.
    base::Result<std::vector<std::string>> wait_for_scripts(
        std::size_t count, std::chrono::milliseconds limit = kReaper) const;

  private:
    const Forward forward_;
    mutable std::mutex mutex_;
    std::vector<std::string> scripts_;  // guarded by mutex_
    std::vector<json::Value> events_;   // guarded by mutex_: those of the `__emit` scripts
};

}  // namespace support
