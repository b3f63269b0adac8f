#pragma once

// One program for a whole test suite: started once on the page `Page` of a server of its own,
// shown and focused after the page's "ready" report, and closed when the suite ends. A suite
// derives from SharedPage<kPage> and calls `start(env)` from its SetUpTestSuite.

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "json/json.h"
#include "startup/page_server.h"
#include "startup/program.h"
#include "support/x11.h"

namespace startup {

template <const char* Page>
class SharedPage : public testing::Test {
  protected:
    struct Shared {
        PageServer server{Page};
        Program program;
        json::Value ready;  // the page's "ready" report
    };

    static void start(std::vector<support::EnvVar> env) {
        if (skip_without_display()) return;
        shared_ = std::make_unique<Shared>();
        Program& p = shared_->program;
        start_shown(p, {{"--url", shared_->server.url()}, std::move(env)});
        if (testing::Test::HasFatalFailure()) return;
        auto ready = shared_->server.wait_for_report(
            [](const json::Value& r) {
                return r.is_object() && r.contains("kind") && r["kind"] == "ready";
            },
            kDeadline);
        ASSERT_TRUE(ready) << "the page never loaded\n" << p.child->err();
        shared_->ready = *ready;
        auto focused = p.x->focus(p.window);
        ASSERT_TRUE(focused) << focused.error();
    }

    static void TearDownTestSuite() {
        if (shared_ && shared_->program.x) close_by_delete(shared_->program);
        shared_.reset();
    }

    void SetUp() override {
        if (skip_without_display()) GTEST_SKIP() << "needs an X server: DISPLAY is not set";
        ASSERT_TRUE(shared_ && shared_->program.x && !shared_->ready.is_null())
            << "the program did not start with its page";
    }

    Program& program() { return shared_->program; }
    support::x11::Connection& x() { return *shared_->program.x; }

    static inline std::unique_ptr<Shared> shared_;
};

}  // namespace startup
