#pragma once

// The thin layer between the program and libmpv's client API: texts and JSON values in, texts and
// JSON values out, and every negative libmpv status as one readable error text. It keeps no state:
// each operation works on the handle its caller owns. libmpv's own headers stay in ffi.cpp (and
// the few .cpp files that include mpv/ffi/libmpv.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

struct mpv_handle;
struct mpv_node;

namespace mpv::ffi {

// The one owner of a libmpv core: shared by the player, its event thread and the render context
// attached to it, and destroyed with mpv_terminate_destroy when the last of them lets go. The
// render path holds its reference until its render context is freed, so the core always outlives
// the context, as libmpv demands.
using Core = std::shared_ptr<mpv_handle>;

// mpv_create; "mpv_create() returned null" when libmpv gives no handle.
base::Result<Core> create();

// A copy of `text` for libmpv (c_str() is the C string); `text` quoted and " contains an interior
// NUL" when it holds a NUL byte.
base::Result<std::string> cstr(std::string_view text);
// libmpv's text for `code`, then " (mpv error {code})"; "mpv error {code}" without a text.
std::string error_string(int code);

// mpv_set_option_string; "{name}={value}: {error}" on failure.
base::Result<void> set_option(mpv_handle* handle, std::string_view name, std::string_view value);
// The same, except that an option libmpv does not know counts as success.
base::Result<void> set_option_if_present(mpv_handle* handle, std::string_view name,
                                         std::string_view value);
// The property as a node, converted to JSON.
base::Result<json::Value> get_property(mpv_handle* handle, std::string_view name);
// The property set from a node built out of `value`.
base::Result<void> set_property(mpv_handle* handle, std::string_view name,
                                const json::Value& value);
// The property as a string (invalid UTF-8 replaced); "{name} is unavailable" for a null string.
base::Result<std::string> get_string_property(mpv_handle* handle, std::string_view name);
// mpv_command; "mpv command needs at least one argument" for an empty list.
base::Result<void> command(mpv_handle* handle, const std::vector<std::string>& args);
// mpv_observe_property with reply id 0, in node format.
base::Result<void> observe(mpv_handle* handle, std::string_view name);

// A node tree as JSON; never fails. Deeper than json::MAX_DEPTH, a level becomes null.
json::Value node_to_value(const mpv_node& node);

// Owns everything a node tree built from one JSON value points into, for one libmpv call.
class NodeArena {
  public:
    NodeArena();
    ~NodeArena();
    NodeArena(const NodeArena&) = delete;
    NodeArena& operator=(const NodeArena&) = delete;

    // The tree of `value`, valid while the arena lives. Objects go to libmpv with their keys in
    // byte order. Fails on an interior NUL in a string or key, and on nesting deeper than
    // json::MAX_DEPTH.
    base::Result<mpv_node*> build(const json::Value& value);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mpv::ffi
