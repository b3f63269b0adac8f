/*
 * Keeps the bridge's configuration in a process-wide cell that is written once and read without
 * locks, and holds the text and URL helpers that go with it. The policy helper splits a
 * Content-Security-Policy at semicolons, adds the bridge's scheme to the connect-src directives
 * that lack it, and joins the pieces again. The origin helper parses both URLs and compares the
 * parts that make up an origin.
 */
#include "host/cef/ipc_config/config.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/immortal.h"
#include "host/cef/schemes/schemes.h"

namespace host::cef::ipc {
namespace {

struct Cell {
    std::once_flag once;
    std::optional<IpcConfig> value;
    std::atomic<const IpcConfig*> ready{nullptr};
};

Cell& cell() {
    static base::Immortal<Cell> c;
    return c.get();
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The views point into the text behind `directive` and are valid only while it lives. Runs of
// whitespace produce no empty words.
std::vector<std::string_view> words(std::string_view directive) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < directive.size()) {
        while (i < directive.size() && is_space(directive[i])) ++i;
        std::size_t start = i;
        while (i < directive.size() && !is_space(directive[i])) ++i;
        if (i > start) out.push_back(directive.substr(start, i - start));
    }
    return out;
}

}  // namespace

const IpcConfig* config() {
    return cell().ready.load(std::memory_order_acquire);
}

bool store_config(IpcConfig value) {
    // Stays false when the once block is skipped, which is how a repeated call learns that its
    // value was dropped.
    bool stored = false;
    std::call_once(cell().once, [&] {
        cell().value.emplace(std::move(value));
        cell().ready.store(&*cell().value, std::memory_order_release);
        stored = true;
    });
    return stored;
}

// For example, `connect-src 'self';; img-src *` becomes `connect-src 'self' mirn-ipc:; img-src *`.
std::string with_ipc_connect_src(std::string_view policy) {
    const std::string token = std::string(IPC_SCHEME) + ":";
    std::vector<std::string> directives;
    bool had_connect_src = false;
    std::size_t start = 0;
    // `start` may equal the size, which gives one last empty piece that is dropped; the step past
    // the end then stops the loop.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view piece = trim(policy.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        std::vector<std::string_view> w = words(piece);
        std::string directive(piece);
        if (!w.empty() && equal_ignoring_ascii_case(w.front(), "connect-src")) {
            had_connect_src = true;
            bool listed = false;
            for (std::size_t i = 1; i < w.size(); ++i)
                listed |= equal_ignoring_ascii_case(w[i], token);
            if (!listed) directive += " " + token;
        }
        directives.push_back(std::move(directive));
    }
    // Once a connect-src exists, default-src no longer governs fetches, so 'self' is listed to
    // keep same-origin requests working.
    if (!had_connect_src) directives.push_back("connect-src 'self' " + token);
    std::string joined;
    for (const auto& d : directives) {
        if (!joined.empty()) joined += "; ";
        joined += d;
    }
    return joined;
}

bool on_origin(std::string_view candidate, std::string_view origin) {
    auto a = url::parse(candidate);
    auto b = url::parse(origin);
    if (!a || !b) return false;
    // Comparing effective ports makes an https URL without a port match one that spells out 443.
    return a->scheme == b->scheme && a->host == b->host &&
           a->port_or_default() == b->port_or_default();
}

}  // namespace host::cef::ipc
