#pragma once

// The route straight into the command dispatcher (`commands::dispatch_command`), for tests of the
// dispatcher and of command bodies that do not touch the calling window: a page call as the
// framework's message entry hands it to its invoke handler, from no window
// (`framework::testing::message`), with every answer it gets recorded. Page calls through a real
// window's message entry, with its key and permission checks, go through support/page.h.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/invoke.h"

namespace support {

class Dispatched {
  public:
    // The dispatcher knew the command and took the call.
    bool handled = false;
    // The call: the framework's to answer when it was not taken.
    framework::Invoke invoke;

    // Every answer so far, in order: the dispatcher's before it returned (an inline command),
    // a task's later, the test's own through `invoke`, and the one a dropped call gives.
    std::vector<framework::InvokeResponse> answers() const;

  private:
    struct Answers {
        std::mutex mutex;
        std::vector<framework::InvokeResponse> all;  // guarded by mutex
    };
    Dispatched(std::shared_ptr<Answers> answers, framework::Invoke invoke);
    friend Dispatched dispatch(const std::string&, framework::InvokeBody);

    std::shared_ptr<Answers> answers_;
};

Dispatched dispatch(const std::string& command, framework::InvokeBody payload);

}  // namespace support
