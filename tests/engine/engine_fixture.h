#pragma once

// A test of the engine layer on real pages: per test, the engine, a loopback server with the
// test's pages and a recording client; afterwards the browser is closed and the engine shut down,
// with every recorded event printed when the test failed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <source_location>
#include <string>

#include "render_support.h"

namespace engine_test {

inline constexpr auto kDeadline = 20s;

class EngineTest : public testing::Test {
  protected:
    // From SetUp.
    void start(std::map<std::string, Page> pages) {
        reset_recorder();
        server_ = std::make_unique<Server>(std::move(pages));
        ASSERT_TRUE(start_engine());
        client_ = new_client(&freed_);
    }

    void TearDown() override {
        if (HasFailure())
            for (const auto& e : recorder().events())
                std::fprintf(stderr, "event: %s\n", e.c_str());
        with_host([](cef_browser_host_t* h) { h->close_browser(h, 1); });
        pump_until([] { return !recorder().has_browser(); }, kDeadline);
        cef_shutdown();
        if (client_) release(&client_->table);
        pump_for(50ms);
        server_.reset();
    }

    // A browser on `path`, created and past its first load.
    void open_page(const std::string& path, BrowserOptions options = {}) {
        ASSERT_EQ(create_browser(&client_->table, server_->url(path), options), 1);
        ASSERT_TRUE(pump_until([] { return recorder().count_starting("load_end") > 0; }, kDeadline))
            << "no load end for " << path;
    }

    bool wait_for(const std::string& event,
                  std::source_location where = std::source_location::current()) {
        return pump_until([&] { return recorder().has_event(event); }, kDeadline, where);
    }

    std::unique_ptr<Server> server_;
    std::atomic<int> freed_{0};
    Counted<cef_client_t>* client_ = nullptr;
};

}  // namespace engine_test
