#pragma once

// Page commands. A webview's message entry checks the invoke key (in constant time) and the
// calling origin against the permission capabilities, then hands the call to the app's invoke
// handler on the same thread. Every call is answered exactly once: a responder dropped without an
// answer answers an error, and so does a command the handler does not know. The framework's own
// answers are single-line texts that any JSON writer takes: a command name from the page is
// quoted, escaped and cut short there unless it is a plain command name.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "json/json.h"
#include "url/url.h"

namespace framework {

class AppHandle;
class Window;
struct WindowInner;
namespace detail {
struct Access;
}

// A JSON body, or the raw bytes of one that was not JSON.
using InvokeBody = std::variant<json::Value, std::string>;

struct InvokeRequest {
    std::string cmd;
    std::uint32_t callback = 0;
    std::uint32_t error = 1;
    url::Url url;  // of the calling frame
    InvokeBody body;
    std::map<std::string, std::string> headers;
    std::string invoke_key;
};

struct InvokeResponse {
    enum class Kind { Json, Raw, Error };
    Kind kind = Kind::Json;
    json::Value value;  // Json and Error
    std::string raw;    // Raw
};

// One-shot answer to a page call; movable, usable from any thread.
class Responder {
  public:
    using Sink = std::function<void(InvokeResponse)>;
    explicit Responder(Sink sink);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    // Unanswered: answers "the command ended without an answer".
    ~Responder();

    void resolve(json::Value value);
    void resolve_raw(std::string bytes);
    void reject(json::Value error);
    // A command's result: its value, or its error text.
    void respond(base::Result<json::Value> result);

    bool answered() const { return !sink_; }

  private:
    void send(InvokeResponse response);
    Sink sink_;
};

class Webview {
  public:
    const std::string& label() const;
    Window window() const;

    // The message entry; calls the invoke handler on the calling thread.
    void on_message(InvokeRequest request, Responder responder) const;

  private:
    friend struct detail::Access;
    explicit Webview(std::shared_ptr<WindowInner> window) : window_(std::move(window)) {}
    std::shared_ptr<WindowInner> window_;
};

class InvokeMessage {
  public:
    std::string command;
    InvokeBody payload;

    Window calling_window() const;
    AppHandle app() const;

  private:
    friend struct detail::Access;
    InvokeMessage(std::string c, InvokeBody p, std::shared_ptr<WindowInner> window)
        : command(std::move(c)), payload(std::move(p)), window_(std::move(window)) {}
    std::shared_ptr<WindowInner> window_;
};

struct Invoke {
    InvokeMessage message;
    Responder resolver;
};

// True when the command is known; the invoke is then answered now or later by the handler.
// False leaves it to the framework, which answers "command {name} not found".
using InvokeHandler = std::function<bool(Invoke&)>;

// Reads a command's arguments with the framework's texts:
//   "invalid args `{key}` for command `{command}`: " + reason, and for a missing key the reason
//   "command {command} missing required key {key}". A null counts as absent for optional ones.
class ArgReader {
  public:
    ArgReader(std::string command, const InvokeBody& payload)
        : command_(std::move(command)), payload_(payload) {}

    template <class T>
    base::Result<T> required(std::string_view key,
                             base::Result<T> (*read)(const json::Value&)) const {
        auto value = lookup(key);
        if (!value) return base::err(invalid(key, missing(key)));
        return wrap(key, read(*value));
    }
    template <class T>
    base::Result<std::optional<T>> optional(std::string_view key,
                                            base::Result<T> (*read)(const json::Value&)) const {
        auto value = lookup(key);
        if (!value || value->is_null()) return std::optional<T>();
        auto read_value = read(*value);
        if (!read_value) return base::err(invalid(key, read_value.error()));
        return std::optional<T>(std::move(read_value).value());
    }
    // Any JSON value, null included; the key must be present.
    base::Result<json::Value> any(std::string_view key) const;

    const std::string& command() const { return command_; }

  private:
    const json::Value* lookup(std::string_view key) const;
    std::string missing(std::string_view key) const;
    std::string invalid(std::string_view key, std::string_view reason) const;
    template <class T>
    base::Result<T> wrap(std::string_view key, base::Result<T> r) const {
        if (!r) return base::err(invalid(key, r.error()));
        return r;
    }
    std::string command_;
    const InvokeBody& payload_;
};

}  // namespace framework
