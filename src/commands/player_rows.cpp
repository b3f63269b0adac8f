// The player family's rows: `mpv_init`, and one argument adapter for the seven commands that run
// on the active player under a generation.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "commands/player.h"
#include "framework/app.h"
#include "runtime/runtime.h"
#include "state/desktop_state.h"

namespace commands {
namespace {

// A key of the call's arguments, as a template argument.
template <std::size_t N>
struct Key {
    char text[N];
    constexpr Key(const char (&key)[N]) { std::copy_n(key, N, text); }  // NOLINT: implicit
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// What a reader of json.h (or of the player's records) gives.
template <class F>
struct ReadOf;
template <class T>
struct ReadOf<base::Result<T> (*)(const json::Value&)> {
    using type = T;
};

// The arguments an adapted row reads, in its command's order.
template <Key K, auto Read>
struct Required {
    using Value = typename ReadOf<decltype(Read)>::type;
    static base::Result<Value> read(const framework::ArgReader& args) {
        return args.required<Value>(K.view(), Read);
    }
};
template <Key K, auto Read>
struct Optional {
    using Value = std::optional<typename ReadOf<decltype(Read)>::type>;
    static base::Result<Value> read(const framework::ArgReader& args) {
        return args.optional<typename ReadOf<decltype(Read)>::type>(K.view(), Read);
    }
};
// Any JSON value, null included; the key must be present.
template <Key K>
struct Any {
    using Value = json::Value;
    static base::Result<Value> read(const framework::ArgReader& args) { return args.any(K.view()); }
};

// Reads `Specs` in order and stops at the first that fails.
template <class... Specs, std::size_t... I>
base::Result<std::tuple<typename Specs::Value...>> read_all(const framework::ArgReader& args,
                                                            std::index_sequence<I...>) {
    std::tuple<std::optional<typename Specs::Value>...> read;
    std::optional<base::Error> failed;
    [[maybe_unused]] auto one = [&]<std::size_t J, class Spec>() {
        if (failed) return;
        auto value = Spec::read(args);
        if (!value) {
            failed = std::move(value).take_error();
        } else {
            std::get<J>(read) = std::move(value).value();
        }
    };
    (one.template operator()<I, Specs>(), ...);
    if (failed) return std::move(*failed);
    return std::tuple<typename Specs::Value...>(std::move(*std::get<I>(read))...);
}

Answer answer_of(base::Result<void> done) {
    return null_of(std::move(done));
}
Answer answer_of(base::Result<json::Value> done) {
    return done;
}

// Reads `Specs`, then the optional "generation", and runs `Body(state, values..., generation)`
// (with the app first when the command takes it) as a blocking-pool job: the player's bodies
// wait for the player slot and the main thread.
template <auto Body, class... Specs>
asio::awaitable<Answer> on_player(framework::InvokeMessage call) {
    auto app = call.app();
    auto state = app.state<DesktopState>();
    const framework::ArgReader args = args_of(call);
    auto values = read_all<Specs...>(args, std::index_sequence_for<Specs...>());
    if (!values) co_return std::move(values).take_error();
    auto generation = args.optional<std::uint32_t>("generation", json::as_u32);
    if (!generation) co_return std::move(generation).take_error();
    // Named before its co_await: see the g++ 12 note in runtime/runtime.h.
    auto job = [app, state, values = std::move(*values), generation = *generation]() -> Answer {
        return std::apply(
            [&](const auto&... value) {
                if constexpr (std::is_invocable_v<decltype(Body), const framework::AppHandle&,
                                                  DesktopState&, decltype(value)..., Generation>) {
                    return answer_of(Body(app, *state, value..., generation));
                } else {
                    return answer_of(Body(*state, value..., generation));
                }
            },
            values);
    };
    co_return co_await runtime::blocking(std::move(job));
}

}  // namespace

asio::awaitable<Answer> mpv_init_row(framework::InvokeMessage call) {
    auto app = call.app();
    auto state = app.state<DesktopState>();
    auto config = args_of(call).required<mpv::MpvInitConfig>("config", mpv::read_init_config);
    if (!config) co_return std::move(config).take_error();
    auto job = [app, state, config = std::move(*config)]() -> Answer {
        auto result = mpv_init(app, *state, config);
        if (!result) return std::move(result).take_error();
        return result->to_json();
    };
    co_return co_await runtime::blocking(std::move(job));
}

asio::awaitable<Answer> mpv_load_row(framework::InvokeMessage call) {
    return on_player<mpv_load, Required<"url", json::as_string>, Optional<"startSec", json::as_f64>,
                     Optional<"headers", json::as_string_map>>(std::move(call));
}

asio::awaitable<Answer> mpv_command_row(framework::InvokeMessage call) {
    return on_player<mpv_command, Required<"args", json::as_string_list>>(std::move(call));
}

asio::awaitable<Answer> mpv_get_property_row(framework::InvokeMessage call) {
    return on_player<mpv_get_property, Required<"name", json::as_string>>(std::move(call));
}

asio::awaitable<Answer> mpv_set_property_row(framework::InvokeMessage call) {
    return on_player<mpv_set_property, Required<"name", json::as_string>, Any<"value">>(
        std::move(call));
}

asio::awaitable<Answer> mpv_observe_row(framework::InvokeMessage call) {
    return on_player<mpv_observe, Required<"names", json::as_string_list>>(std::move(call));
}

asio::awaitable<Answer> mpv_set_geometry_row(framework::InvokeMessage call) {
    return on_player<mpv_set_geometry, Required<"rect", mpv::read_rect>>(std::move(call));
}

asio::awaitable<Answer> mpv_destroy_row(framework::InvokeMessage call) {
    return on_player<mpv_destroy>(std::move(call));
}

}  // namespace commands
