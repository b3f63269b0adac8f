/*
 * Builds a call that comes from no window, passes it to the command dispatcher and keeps its
 * answers in a block owned jointly by the responder and the returned object. An answer that a task
 * gives after dispatch() has returned therefore still has a place to go, and answers() sees it.
 */
#include "support/dispatch.h"

#include <utility>

#include "commands/commands.h"
#include "framework/testing/testing.h"

namespace support {

Dispatched::Dispatched(std::shared_ptr<Answers> answers, framework::Invoke call)
    : invoke(std::move(call)), answers_(std::move(answers)) {}

std::vector<framework::InvokeResponse> Dispatched::answers() const {
    std::lock_guard lock(answers_->mutex);
    return answers_->all;
}

Dispatched dispatch(const std::string& command, framework::InvokeBody payload) {
    auto answers = std::make_shared<Dispatched::Answers>();
    Dispatched call(answers,
                    framework::Invoke{framework::testing::message(command, std::move(payload)),
                                      framework::Responder([answers](framework::InvokeResponse r) {
                                          // Answers can come from another thread while the test
                                          // reads them in answers(), so both sides take this
                                          // mutex.
                                          std::lock_guard lock(answers->mutex);
                                          answers->all.push_back(std::move(r));
                                      })});
    call.handled = commands::dispatch_command(call.invoke);
    return call;
}

}  // namespace support
