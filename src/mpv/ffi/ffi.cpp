/*
 * Wraps libmpv's client and render interfaces: it opens the library at run time, turns negative
 * status codes into errors and converts between node trees and JSON. create() comes first and
 * reports a failed load; later calls work on the handle or context that follows from it and use
 * the function table unchecked. Values going in are built in a NodeArena that lives across the
 * call, while values coming out are copied before libmpv's memory is released. wait_event()
 * likewise copies an event into plain values. RenderContext holds a share of the core, so that its
 * context can be freed before the core ends.
 */
#include "mpv/ffi/ffi.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "base/memory.h"
#include "base/text.h"
#include "mpv/ffi/libmpv.h"

namespace mpv::ffi {
namespace {

// libmpv is opened when the first core is made, not linked: with the codec libraries it brings,
// it was a third of the dynamic loader's work before main, on the way to the first page paint,
// which needs none of it.
#define MIRN_MPV_ENTRY_POINTS(X)              \
    X(mpv_command)                            \
    X(mpv_command_ret)                        \
    X(mpv_create)                             \
    X(mpv_error_string)                       \
    X(mpv_free)                               \
    X(mpv_free_node_contents)                 \
    X(mpv_get_property)                       \
    X(mpv_hook_add)                           \
    X(mpv_hook_continue)                      \
    X(mpv_initialize)                         \
    X(mpv_observe_property)                   \
    X(mpv_render_context_create)              \
    X(mpv_render_context_free)                \
    X(mpv_render_context_render)              \
    X(mpv_render_context_set_update_callback) \
    X(mpv_render_context_update)              \
    X(mpv_request_log_messages)               \
    X(mpv_set_option_string)                  \
    X(mpv_set_property)                       \
    X(mpv_set_property_async)                 \
    X(mpv_terminate_destroy)                  \
    X(mpv_wait_event)                         \
    X(mpv_wakeup)

// One pointer for each listed entry point, typed from the header's own declaration, so a call is
// checked as if the library were linked. The members and the look-ups below come from the same
// list, so a new name needs adding there only.
struct Api {
#define MIRN_MPV_MEMBER(name) decltype(&::name) name = nullptr;
    MIRN_MPV_ENTRY_POINTS(MIRN_MPV_MEMBER)
#undef MIRN_MPV_MEMBER
};

// The outcome of the one attempt to load the library, whether it succeeded or not.
struct Loaded {
    Api api;
    std::string error;  // empty once every entry point was found
};

// The local static makes the first caller load the library while other threads wait for it. A
// failure is kept too and not tried again. The library is not closed afterwards, so the pointers
// stay valid for the rest of the process.
const Loaded& loaded() {
    static const Loaded once = [] {
        Loaded out;
        // The library's major version follows its client API's.
        const std::string name = "libmpv.so." + std::to_string(MPV_CLIENT_API_VERSION >> 16);
        // The upper 16 bits of the API version are the major number, so 0x00020003 gives
        // libmpv.so.2. RTLD_LOCAL keeps the library's symbols out of the look-ups of objects
        // loaded later; RTLD_LAZY puts off binding its functions until they are called.
        void* library = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (!library) {
            // dlerror may give null, and building a string from null is undefined; the file name
            // stands in.
            const char* why = dlerror();
            out.error = "libmpv could not be loaded: " + std::string(why ? why : name);
            return out;
        }
// Looks up one entry point by its name. Only the first missing one is reported, but the loop over
// the list goes on, so the pointers that do exist are filled even when the load counts as failed.
#define MIRN_MPV_LOAD(entry)                                                   \
    if (void* found = dlsym(library, #entry)) {                                \
        out.api.entry = reinterpret_cast<decltype(&::entry)>(found);           \
    } else if (out.error.empty()) {                                            \
        out.error = "libmpv could not be loaded: " + name + " has no " #entry; \
    }
        MIRN_MPV_ENTRY_POINTS(MIRN_MPV_LOAD)
#undef MIRN_MPV_LOAD
        return out;
    }();
    return once;
}

// For what works on a core or render context: one exists only once the library was loaded.
const Api& lib() {
    return loaded().api;
}

// Built at the first use and shared by the array and object cases of the arena.
const std::string& too_deep() {
    static const std::string text =
        "nesting deeper than " + std::to_string(json::MAX_DEPTH) + " levels";
    return text;
}

base::Error status_error(int status) {
    return base::err(error_string(status));
}

// Copies a node and all below it into JSON, so the result holds no pointer into libmpv's memory.
// The root has depth 0; an array or map at depth json::MAX_DEPTH becomes null, which bounds the
// recursion, while a plain value at that depth is still kept.
json::Value node_at(const mpv_node& node, std::size_t depth) {
    // A newer libmpv may hand a format this header does not name: read it as the int it is, not
    // as the enumeration (a value outside it is undefined there).
    int format = 0;
    // The memcpy reads exactly one int, which is the whole field only if the enumeration has that
    // size.
    static_assert(sizeof(format) == sizeof(node.format));
    std::memcpy(&format, &node.format, sizeof format);
    switch (format) {
        case MPV_FORMAT_STRING:
            // A null pointer becomes JSON null, not an empty string.
            if (!node.u.string) return nullptr;
            return base::to_utf8_lossy(node.u.string);
        case MPV_FORMAT_FLAG:
            return node.u.flag != 0;
        case MPV_FORMAT_INT64:
            return node.u.int64;
        case MPV_FORMAT_DOUBLE:
            // Only NaN differs from itself. JSON has no way to write NaN or an infinity, so all
            // three become null.
            if (node.u.double_ != node.u.double_ ||
                node.u.double_ == std::numeric_limits<double>::infinity() ||
                node.u.double_ == -std::numeric_limits<double>::infinity()) {
                return nullptr;
            }
            return node.u.double_;
        case MPV_FORMAT_NODE_ARRAY: {
            if (depth >= json::MAX_DEPTH) return nullptr;
            json::Value out = json::Value::array();
            const mpv_node_list* list = node.u.list;
            // No list, or a count of zero or less, gives an empty array and not null, so the
            // reader still sees the type.
            if (!list || list->num <= 0) return out;
            for (int i = 0; i < list->num; ++i) out.push_back(node_at(list->values[i], depth + 1));
            return out;
        }
        case MPV_FORMAT_NODE_MAP: {
            if (depth >= json::MAX_DEPTH) return nullptr;
            json::Value out = json::Value::object();
            const mpv_node_list* list = node.u.list;
            if (!list || list->num <= 0) return out;
            // Byte order, a later equal key replacing an earlier one.
            std::map<std::string, json::Value> entries;
            for (int i = 0; i < list->num; ++i) {
                const char* key = list->keys ? list->keys[i] : nullptr;
                // An entry without a key is named by its position: the third one becomes "2".
                std::string name = key ? base::to_utf8_lossy(key) : std::to_string(i);
                entries[std::move(name)] = node_at(list->values[i], depth + 1);
            }
            // Filled from the sorted map, so the keys come out in byte order even if the JSON
            // object keeps the order of insertion.
            for (auto& [key, value] : entries) out[key] = std::move(value);
            return out;
        }
        default:
            // Takes in the empty format as well as those with no JSON form here, such as byte
            // arrays.
            return nullptr;
    }
}

}  // namespace

// Owns everything a built tree points to. The containers are deques because adding at the end
// leaves the existing elements where they are; in a growing vector a short string would move
// together with its text, and the pointers already stored in nodes would dangle.
struct NodeArena::Impl {
    std::deque<std::string> strings;
    std::deque<mpv_node_list> lists;
    std::deque<std::vector<mpv_node>> node_arrays;
    std::deque<std::vector<char*>> key_arrays;
    std::deque<mpv_node> roots;

    // Copies the text into the arena and gives a pointer that stays good as long as the arena
    // does. Text with a NUL inside is an error and stores nothing.
    base::Result<char*> keep(std::string_view text) {
        auto copy = cstr(text);
        if (!copy) return std::move(copy).take_error();
        strings.push_back(std::move(copy).value());
        return strings.back().data();
    }

    // The list record of `nodes` (and `keys` for a map), kept here.
    mpv_node_list* push_list(std::vector<mpv_node> nodes, std::optional<std::vector<char*>> keys) {
        nodes.shrink_to_fit();
        node_arrays.push_back(std::move(nodes));
        char** key_pointers = nullptr;
        if (keys) {
            keys->shrink_to_fit();
            key_arrays.push_back(std::move(*keys));
            key_pointers = key_arrays.back().data();
        }
        std::vector<mpv_node>& kept = node_arrays.back();
        // The pointers are taken from the vectors in their final place in the deques, after
        // shrinking, which may have moved their contents. For an array the key pointer stays null.
        lists.push_back(mpv_node_list{static_cast<int>(kept.size()), kept.data(), key_pointers});
        return &lists.back();
    }

    // Builds from the leaves up: a container's children are complete before its list record is
    // made. After an error the pieces already kept stay unused in the arena until it goes.
    base::Result<mpv_node> build(const json::Value& value, std::size_t depth) {
        mpv_node node{};
        switch (value.type()) {
            case json::Value::value_t::null:
                node.format = MPV_FORMAT_NONE;
                return node;
            case json::Value::value_t::boolean:
                node.format = MPV_FORMAT_FLAG;
                node.u.flag = value.get<bool>() ? 1 : 0;
                return node;
            case json::Value::value_t::number_integer:
                node.format = MPV_FORMAT_INT64;
                node.u.int64 = value.get<std::int64_t>();
                return node;
            case json::Value::value_t::number_unsigned: {
                const auto n = value.get<std::uint64_t>();
                // libmpv has no unsigned format. Up to 9223372036854775807 the number goes over
                // exactly; 9223372036854775808 and above become a double, which may round them.
                if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    node.format = MPV_FORMAT_INT64;
                    node.u.int64 = static_cast<std::int64_t>(n);
                } else {
                    node.format = MPV_FORMAT_DOUBLE;
                    node.u.double_ = static_cast<double>(n);
                }
                return node;
            }
            case json::Value::value_t::number_float:
                node.format = MPV_FORMAT_DOUBLE;
                node.u.double_ = value.get<double>();
                return node;
            case json::Value::value_t::string: {
                auto kept = keep(value.get_ref<const std::string&>());
                if (!kept) return std::move(kept).take_error();
                node.format = MPV_FORMAT_STRING;
                node.u.string = *kept;
                return node;
            }
            case json::Value::value_t::array: {
                // Going in, too much depth is an error, whereas node_at() gives null for it:
                // libmpv gets the whole value or nothing.
                if (depth >= json::MAX_DEPTH) return base::err(too_deep());
                std::vector<mpv_node> nodes;
                nodes.reserve(value.size());
                for (const json::Value& element : value) {
                    auto built = build(element, depth + 1);
                    if (!built) return std::move(built).take_error();
                    nodes.push_back(*built);
                }
                node.format = MPV_FORMAT_NODE_ARRAY;
                node.u.list = push_list(std::move(nodes), std::nullopt);
                return node;
            }
            case json::Value::value_t::object: {
                if (depth >= json::MAX_DEPTH) return base::err(too_deep());
                // libmpv gets the keys in byte order, whatever order the page wrote them in.
                std::vector<std::pair<const std::string*, const json::Value*>> entries;
                entries.reserve(value.size());
                for (auto it = value.begin(); it != value.end(); ++it) {
                    entries.emplace_back(&it.key(), &it.value());
                }
                std::sort(entries.begin(), entries.end(),
                          [](const auto& a, const auto& b) { return *a.first < *b.first; });
                std::vector<mpv_node> nodes;
                std::vector<char*> keys;
                nodes.reserve(entries.size());
                keys.reserve(entries.size());
                // The node and its key are added in the same turn, so equal positions in the two
                // vectors belong together, as the list record requires.
                for (const auto& [key, element] : entries) {
                    auto built = build(*element, depth + 1);
                    if (!built) return std::move(built).take_error();
                    nodes.push_back(*built);
                    auto kept = keep(*key);
                    if (!kept) return std::move(kept).take_error();
                    keys.push_back(*kept);
                }
                node.format = MPV_FORMAT_NODE_MAP;
                node.u.list = push_list(std::move(nodes), std::move(keys));
                return node;
            }
            default:
                // Binary and discarded values never come out of the JSON reader.
                node.format = MPV_FORMAT_NONE;
                return node;
        }
    }
};

// Defined here, with the destructor, because unique_ptr needs the complete Impl.
NodeArena::NodeArena() : impl_(std::make_unique<Impl>()) {}
NodeArena::~NodeArena() = default;

// The root is kept in the arena too, so the returned pointer and all it leads to live as long as
// the arena. A further call adds another tree and leaves the earlier ones valid.
base::Result<mpv_node*> NodeArena::build(const json::Value& value) {
    auto built = impl_->build(value, 0);
    if (!built) return std::move(built).take_error();
    impl_->roots.push_back(*built);
    return &impl_->roots.back();
}

// Makes a core that is not yet initialised. The load error is checked here, so a handle exists
// only if every entry point was found.
base::Result<Core> create() {
    if (!loaded().error.empty()) return base::err(loaded().error);
    mpv_handle* handle = lib().mpv_create();
    if (!handle) return base::err("mpv_create() returned null");
    // The deleter runs when the last share of the core goes. A RenderContext holds one of those
    // shares, so dropping the player's own does not end the core under it.
    return Core(handle, [](mpv_handle* h) {
        lib().mpv_terminate_destroy(h);
        // The core's threads are gone and with them most of what it allocated; without a trim
        // their arenas keep those pages and every player leaves the process larger.
        base::give_back_freed_memory();
    });
}

// Makes a terminated copy, which a string_view does not promise. An inner NUL is refused because C
// code would stop there: "ab\0cd" would reach libmpv as "ab".
base::Result<std::string> cstr(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return base::err(base::quoted(text, text.size()) + " contains an interior NUL");
    }
    return std::string(text);
}

std::string error_string(int code) {
    // The pointer is tested because it is null if the load failed or the library lacks this name.
    // With it, -8 reads "property not found (mpv error -8)"; without it, "mpv error -8".
    const char* text = lib().mpv_error_string ? lib().mpv_error_string(code) : nullptr;
    if (!text) return "mpv error " + std::to_string(code);
    return std::string(text) + " (mpv error " + std::to_string(code) + ")";
}

namespace {

// Common to both option setters. Only the status for an unknown option can be forgiven; a known
// option that refuses its value is an error either way, and the message names the option and the
// value.
base::Result<void> set_option_string(mpv_handle* handle, std::string_view name,
                                     std::string_view value, bool forgive_unknown) {
    auto n = cstr(name);
    if (!n) return std::move(n).take_error();
    auto v = cstr(value);
    if (!v) return std::move(v).take_error();
    const int status = lib().mpv_set_option_string(handle, n->c_str(), v->c_str());
    if (forgive_unknown && status == MPV_ERROR_OPTION_NOT_FOUND) return {};
    if (status < 0) return base::err(*n + "=" + *v + ": " + error_string(status));
    return {};
}

}  // namespace

base::Result<void> set_option(mpv_handle* handle, std::string_view name, std::string_view value) {
    return set_option_string(handle, name, value, false);
}

// An option this libmpv does not know counts as success, and the caller is not told that nothing
// was set.
base::Result<void> set_option_if_present(mpv_handle* handle, std::string_view name,
                                         std::string_view value) {
    return set_option_string(handle, name, value, true);
}

// Asks for the node format, so libmpv picks the type that suits the property and node_to_value()
// carries it over to JSON.
base::Result<json::Value> get_property(mpv_handle* handle, std::string_view name) {
    auto n = cstr(name);
    if (!n) return std::move(n).take_error();
    mpv_node node{};
    const int status = lib().mpv_get_property(handle, n->c_str(), MPV_FORMAT_NODE, &node);
    // After a failure the node holds nothing to free, so the early return leaks nothing.
    if (status < 0) return status_error(status);
    json::Value value = node_to_value(node);
    // Comes after the copy, since it releases the strings and lists the node points to.
    lib().mpv_free_node_contents(&node);
    return value;
}

namespace {

// `set` (mpv_set_property or its asynchronous form) with a node built out of `value`.
template <class Set>
base::Result<void> set_node(std::string_view name, const json::Value& value, Set set) {
    auto n = cstr(name);
    if (!n) return std::move(n).take_error();
    // Lives until this function returns, so the node and its strings are valid throughout the call
    // to set.
    NodeArena arena;
    auto node = arena.build(value);
    if (!node) return std::move(node).take_error();
    const int status = set(n->c_str(), *node);
    if (status < 0) return status_error(status);
    return {};
}

}  // namespace

base::Result<void> set_property(mpv_handle* handle, std::string_view name,
                                const json::Value& value) {
    return set_node(name, value, [handle](const char* n, mpv_node* node) {
        return lib().mpv_set_property(handle, n, MPV_FORMAT_NODE, node);
    });
}

// Success means only that the request was accepted. The reply comes later as an event that
// wait_event() gives as Other, so a value refused at that point is not reported to the caller.
base::Result<void> set_property_async(mpv_handle* handle, std::string_view name,
                                      const json::Value& value) {
    // libmpv copies the node before it returns.
    return set_node(name, value, [handle](const char* n, mpv_node* node) {
        return lib().mpv_set_property_async(handle, 0, n, MPV_FORMAT_NODE, node);
    });
}

base::Result<std::string> get_string_property(mpv_handle* handle, std::string_view name) {
    auto n = cstr(name);
    if (!n) return std::move(n).take_error();
    char* text = nullptr;
    const int status = lib().mpv_get_property(handle, n->c_str(), MPV_FORMAT_STRING, &text);
    if (status < 0) return status_error(status);
    // A success with no string is turned into an error, so a caller that gets a value has real
    // text.
    if (!text) return base::err(*n + " is unavailable");
    std::string out = base::to_utf8_lossy(text);
    // A string from libmpv goes back through its own mpv_free, as it need not come from this
    // program's allocator.
    lib().mpv_free(text);
    return out;
}

namespace {

// `args` as libmpv's null-terminated argument list, for the time `run` takes.
template <class Run>
auto with_c_args(const std::vector<std::string>& args, Run run) -> decltype(run(nullptr)) {
    // libmpv reads the first argument as the command's name, so an empty list has nothing to run.
    if (args.empty()) return base::err("mpv command needs at least one argument");
    // Checks all arguments before the command runs; the copies made by cstr are thrown away,
    // because the strings in args are already terminated.
    for (const std::string& arg : args) {
        if (auto c = cstr(arg); !c) return std::move(c).take_error();
    }
    std::vector<const char*> pointers;
    // One place more than the arguments, for the closing null: {"seek", "10"} makes three
    // pointers. They point into args, which outlives the call to run.
    pointers.reserve(args.size() + 1);
    for (const std::string& arg : args) pointers.push_back(arg.c_str());
    pointers.push_back(nullptr);
    return run(pointers.data());
}

}  // namespace

base::Result<void> command(mpv_handle* handle, const std::vector<std::string>& args) {
    return with_c_args(args, [&](const char** c_args) -> base::Result<void> {
        const int status = lib().mpv_command(handle, c_args);
        if (status < 0) return status_error(status);
        return {};
    });
}

// As command(), but with the command's result. A command that has none leaves an empty node, which
// becomes JSON null.
base::Result<json::Value> command_ret(mpv_handle* handle, const std::vector<std::string>& args) {
    return with_c_args(args, [&](const char** c_args) -> base::Result<json::Value> {
        mpv_node result{};
        const int status = lib().mpv_command_ret(handle, c_args, &result);
        if (status < 0) return status_error(status);
        json::Value value = node_to_value(result);
        lib().mpv_free_node_contents(&result);
        return value;
    });
}

// Changes then arrive through wait_event() as PropertyChange. The user data is 0 for each observed
// property, so they are told apart by name.
base::Result<void> observe(mpv_handle* handle, std::string_view name) {
    auto n = cstr(name);
    if (!n) return std::move(n).take_error();
    const int status = lib().mpv_observe_property(handle, 0, n->c_str(), MPV_FORMAT_NODE);
    if (status < 0) return status_error(status);
    return {};
}

// Options that libmpv accepts only before initialisation have to be set between create() and this
// call.
base::Result<void> initialize(mpv_handle* handle) {
    const int status = lib().mpv_initialize(handle);
    if (status < 0) return status_error(status);
    return {};
}

base::Result<void> request_log_messages(mpv_handle* handle, std::string_view level) {
    auto l = cstr(level);
    if (!l) return std::move(l).take_error();
    const int status = lib().mpv_request_log_messages(handle, l->c_str());
    if (status < 0) return status_error(status);
    return {};
}

// Makes a wait_event() that is blocked on this handle return early, with None if no event is
// waiting. It may be called from another thread.
void wakeup(mpv_handle* handle) {
    lib().mpv_wakeup(handle);
}

// Once the hook fires, libmpv holds that step of playback until hook_continue() is called with the
// id from the Hook event, so each such event needs its answer.
base::Result<void> hook_add(mpv_handle* handle, std::string_view name, int priority) {
    auto n = cstr(name);
    if (!n) return std::move(n).take_error();
    const int status = lib().mpv_hook_add(handle, 0, n->c_str(), priority);
    if (status < 0) return status_error(status);
    return {};
}

void hook_continue(mpv_handle* handle, std::uint64_t id) {
    (void)lib().mpv_hook_continue(handle, id);
}

// Keeps the wrapper's own constant equal to libmpv's; a difference stops the build.
static_assert(PROPERTY_UNAVAILABLE == MPV_ERROR_PROPERTY_UNAVAILABLE);

namespace {

// Constructing a string from a null pointer is undefined, so null becomes empty text.
std::string lossy(const char* text) {
    return text ? base::to_utf8_lossy(text) : std::string();
}

// Takes an int, not the enumeration, so a reason added by a newer libmpv ends up as Unknown.
EndReason end_reason(int reason) {
    switch (reason) {
        case MPV_END_FILE_REASON_EOF:
            return EndReason::Eof;
        case MPV_END_FILE_REASON_STOP:
            return EndReason::Stop;
        case MPV_END_FILE_REASON_QUIT:
            return EndReason::Quit;
        case MPV_END_FILE_REASON_ERROR:
            return EndReason::Error;
        case MPV_END_FILE_REASON_REDIRECT:
            return EndReason::Redirect;
        default:
            return EndReason::Unknown;
    }
}

}  // namespace

// Waits up to timeout seconds; 0 only polls and a negative value waits without limit. The event
// and its data belong to libmpv and hold only until the next wait on this handle, which is why
// everything is copied. One thread at a time may wait on a handle.
Event wait_event(mpv_handle* handle, double timeout) {
    Event out;
    const mpv_event* event = lib().mpv_wait_event(handle, timeout);
    // Read as a shutdown, so that a loop over events ends here and does not spin.
    if (!event) {
        out.kind = Event::Kind::Shutdown;
        return out;
    }
    switch (event->event_id) {
        case MPV_EVENT_NONE:
            out.kind = Event::Kind::None;
            break;
        case MPV_EVENT_SHUTDOWN:
            out.kind = Event::Kind::Shutdown;
            break;
        case MPV_EVENT_LOG_MESSAGE: {
            const auto* message = static_cast<const mpv_event_log_message*>(event->data);
            if (!message) {
                out.kind = Event::Kind::Other;
                break;
            }
            out.kind = Event::Kind::LogMessage;
            out.level = lossy(message->level);
            out.prefix = lossy(message->prefix);
            out.text = lossy(message->text);
            break;
        }
        case MPV_EVENT_START_FILE:
            out.kind = Event::Kind::StartFile;
            break;
        case MPV_EVENT_END_FILE: {
            out.kind = Event::Kind::EndFile;
            if (const auto* end = static_cast<const mpv_event_end_file*>(event->data)) {
                out.reason = end_reason(end->reason);
                // Only negative codes are errors: -13 stays -13, and anything else becomes 0.
                out.error = end->error < 0 ? end->error : 0;
                // Above zero when the file was a playlist that its entries replaced: 12 entries
                // give 12. Otherwise the field keeps its default.
                if (end->playlist_insert_num_entries > 0) {
                    out.inserted = end->playlist_insert_num_entries;
                }
            }
            break;
        }
        case MPV_EVENT_FILE_LOADED:
            out.kind = Event::Kind::FileLoaded;
            break;
        case MPV_EVENT_PLAYBACK_RESTART:
            out.kind = Event::Kind::PlaybackRestart;
            break;
        case MPV_EVENT_HOOK: {
            const auto* hook = static_cast<const mpv_event_hook*>(event->data);
            if (!hook) {
                out.kind = Event::Kind::Other;
                break;
            }
            out.kind = Event::Kind::Hook;
            out.name = lossy(hook->name);
            // The id to hand back to hook_continue().
            out.hook_id = hook->id;
            break;
        }
        case MPV_EVENT_PROPERTY_CHANGE: {
            const auto* property = static_cast<const mpv_event_property*>(event->data);
            // A change without a name cannot be matched to a property, so it is passed on as
            // Other.
            if (!property || !property->name) {
                out.kind = Event::Kind::Other;
                break;
            }
            out.kind = Event::Kind::PropertyChange;
            out.name = lossy(property->name);
            out.value = nullptr;
            // An unavailable property comes without a node; the change is still reported, with
            // null as its value. The node belongs to the event, so it is not freed here.
            if (property->format == MPV_FORMAT_NODE && property->data) {
                out.value = node_to_value(*static_cast<const mpv_node*>(property->data));
            }
            break;
        }
        default:
            out.kind = Event::Kind::Other;
            break;
    }
    return out;
}

// Attaches an OpenGL renderer to the core. The parameters are read during the call, so they can
// live on this stack.
base::Result<RenderContext> RenderContext::create(const Core& core, const Gl& gl) {
    mpv_opengl_init_params gl_init{gl.get_proc_address, nullptr};
    // Advanced control obliges the caller to answer each update callback with update().
    int advanced = 1;
    // Three fixed entries, one place for a display and the closing entry. With no display the
    // fourth entry already ends the list.
    mpv_render_param params[5] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
        {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl_init},
        {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
        {MPV_RENDER_PARAM_INVALID, nullptr},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    // Wayland goes first if both displays are set, as there is one place for either.
    if (gl.wayland_display) {
        params[3] = {MPV_RENDER_PARAM_WL_DISPLAY, gl.wayland_display};
    } else if (gl.x11_display) {
        params[3] = {MPV_RENDER_PARAM_X11_DISPLAY, gl.x11_display};
    }
    mpv_render_context* context = nullptr;
    const int status = lib().mpv_render_context_create(&context, core.get(), params);
    if (status < 0) return status_error(status);
    // The new object takes its own share of the core, which keeps it alive while the context
    // exists.
    return RenderContext(context, core);
}

// The variant that draws into memory: it needs neither GL functions nor a display, and its frames
// are fetched with render_software().
base::Result<RenderContext> RenderContext::create_software(const Core& core) {
    int advanced = 1;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
        {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    mpv_render_context* context = nullptr;
    const int status = lib().mpv_render_context_create(&context, core.get(), params);
    if (status < 0) return status_error(status);
    return RenderContext(context, core);
}

// The source is left without a context, so its own reset() frees nothing.
RenderContext::RenderContext(RenderContext&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), core_(std::move(other.core_)) {}

RenderContext& RenderContext::operator=(RenderContext&& other) noexcept {
    if (this != &other) {
        // Frees the context held so far while its core is still there, before both are replaced.
        reset();
        context_ = std::exchange(other.context_, nullptr);
        core_ = std::move(other.core_);
    }
    return *this;
}

// The context goes before the share of the core, because that share may be the last and would end
// the core. The pointer is cleared as it is passed on, so a second call does nothing.
void RenderContext::reset() {
    if (context_) lib().mpv_render_context_free(std::exchange(context_, nullptr));
    core_.reset();
}

// Empties the object without freeing the context. The share of the core moved to the heap is never
// given up, so the core's count cannot reach zero.
void RenderContext::leak() {
    // Kept for good: libmpv aborts when a core goes with a render context still attached.
    if (context_) new Core(std::move(core_));
    context_ = nullptr;
    core_.reset();
}

// libmpv may call back from any of its threads, and the callback must not call libmpv itself; it
// should only signal another thread. The data must stay valid until the callback is replaced or
// the context is freed.
void RenderContext::set_update_callback(void (*callback)(void* data), void* data) {
    if (context_) lib().mpv_render_context_set_update_callback(context_, callback, data);
}

bool RenderContext::update() {
    if (!context_) return false;
    // The result is a set of flags; only the one for a new frame counts here. Without a context
    // there is nothing to draw, hence false above.
    return (lib().mpv_render_context_update(context_) & MPV_RENDER_UPDATE_FRAME) != 0;
}

void RenderContext::render(int framebuffer, std::int32_t width, std::int32_t height, int flip_y) {
    if (!context_) return;
    // The last 0 leaves the framebuffer's internal format unknown to libmpv.
    mpv_opengl_fbo target{framebuffer, width, height, 0};
    // With 0 the call draws at once and does not sleep until the frame's display time, so the
    // calling thread is not held up.
    int block = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &target},
        {MPV_RENDER_PARAM_FLIP_Y, &flip_y},
        {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    lib().mpv_render_context_render(context_, params);
}

// Draws the frame into the caller's memory, which must hold stride * height bytes. At 1920 x 1080
// with four bytes a pixel and no padding, that is a stride of 7680 and 8294400 bytes. A null
// buffer or an empty size draws nothing.
void RenderContext::render_software(std::int32_t width, std::int32_t height, std::size_t stride,
                                    void* pixels) {
    if (!context_ || !pixels || width <= 0 || height <= 0) return;
    int size[2] = {width, height};
    // Four bytes a pixel: blue, green, red and one unused, so the last byte is not usable as
    // alpha.
    char format[] = "bgr0";
    int block = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_SW_SIZE, size},
        {MPV_RENDER_PARAM_SW_FORMAT, format},
        {MPV_RENDER_PARAM_SW_STRIDE, &stride},
        {MPV_RENDER_PARAM_SW_POINTER, pixels},
        {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    lib().mpv_render_context_render(context_, params);
}

// Takes the pending frame without drawing it, so the core does not wait for a frame that nobody
// will show.
void RenderContext::skip() {
    if (!context_) return;
    int skip = 1;
    int block = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_SKIP_RENDERING, &skip},
        {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    lib().mpv_render_context_render(context_, params);
}

// Starts the depth count at 0. The node is only read, so freeing it stays with the caller.
json::Value node_to_value(const mpv_node& node) {
    return node_at(node, 0);
}

}  // namespace mpv::ffi
