// The event pump with injected instants: what each drain hands the page, how often coalesced
// properties and shell events go out, the JSON the page receives, and the pump thread's scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "events/events.h"
#include "support/recording_host.h"

namespace {

using namespace std::chrono_literals;
using events::EventPump;
using events::MpvEvent;
using json::Value;

// Each drain in the EventPump tests takes an instant counted from this single base, so the
// intervals are exact and no test has to sleep. Only the distances between instants matter, not
// the clock reading itself.
const EventPump::Instant kStart = std::chrono::steady_clock::now();

EventPump::Instant at(std::chrono::milliseconds ms) {
    return kStart + ms;
}

// Turns a drained batch into values that include the generation, so one comparison checks order,
// content and stamp together.
std::vector<Value> as_json(const std::vector<events::Stamped>& batch) {
    std::vector<Value> out;
    for (const auto& stamped : batch) out.push_back(stamped.to_json());
    return out;
}

Value property(const std::string& name, Value value, std::uint32_t generation) {
    return Value{
        {"type", "property"}, {"name", name}, {"value", value}, {"generation", generation}};
}

// The expected side is literal text rather than a Value, so a key written in another place fails
// the test even when the data is the same.
TEST(EventJson, EveryKindKeepsItsKeysInOrderThenTheGeneration) {
    struct Case {
        MpvEvent event;
        std::string json;
    };
    const Case cases[] = {
        {MpvEvent::property("time-pos", 1.5),
         R"({"type":"property","name":"time-pos","value":1.5,"generation":7})"},
        {MpvEvent::property("duration", nullptr),
         R"({"type":"property","name":"duration","value":null,"generation":7})"},
        {MpvEvent::StartFile{}, R"({"type":"start-file","generation":7})"},
        {MpvEvent::FileLoaded{}, R"({"type":"file-loaded","generation":7})"},
        {MpvEvent::Seeked{}, R"({"type":"seeked","generation":7})"},
        {MpvEvent::Eof{events::EofReason::Eof}, R"({"type":"eof","reason":"eof","generation":7})"},
        {MpvEvent::Eof{events::EofReason::Stop},
         R"({"type":"eof","reason":"stop","generation":7})"},
        {MpvEvent::Eof{events::EofReason::Quit},
         R"({"type":"eof","reason":"quit","generation":7})"},
        {MpvEvent::Eof{events::EofReason::Error},
         R"({"type":"eof","reason":"error","generation":7})"},
        {MpvEvent::Eof{events::EofReason::Redirect},
         R"({"type":"eof","reason":"redirect","generation":7})"},
        {MpvEvent::Eof{events::EofReason::Unknown},
         R"({"type":"eof","reason":"unknown","generation":7})"},
        {MpvEvent::Error{-13, "loading failed"},
         R"({"type":"error","code":-13,"message":"loading failed","generation":7})"},
        {MpvEvent::Log{"warn", "ffmpeg", "bad packet"},
         R"({"type":"log","level":"warn","prefix":"ffmpeg","text":"bad packet","generation":7})"},
    };
    for (const auto& c : cases) {
        auto text = json::to_compact(events::Stamped{7, c.event}.to_json());
        // The result may hold no text, so this check has to come before the dereference below.
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.json);
    }
}

// Three pushes happen under generation 2 and one property is pushed first of all, yet it leaves
// last: coalesced values follow the queue whatever their push order. Both pause values survive,
// because a property without an interval is queued and not merged.
TEST(EventPump, QueuedEventsKeepTheirOrderAheadOfCoalescedProperties) {
    EventPump pump;
    pump.generation = 2;
    pump.push(MpvEvent::property("time-pos", 1.0));
    pump.push(MpvEvent::StartFile{});
    pump.push(MpvEvent::property("pause", true));
    pump.push(MpvEvent::property("pause", false));
    // The stamp is taken at push, not at drain. The time-pos value pushed under 2 still carries 2
    // although the drain runs when the generation is already 3.
    pump.generation = 3;
    pump.push(MpvEvent::FileLoaded{});
    EXPECT_EQ(as_json(pump.drain(at(0ms))),
              (std::vector<Value>{Value{{"type", "start-file"}, {"generation", 2}},
                                  property("pause", true, 2), property("pause", false, 2),
                                  Value{{"type", "file-loaded"}, {"generation", 3}},
                                  property("time-pos", 1.0, 2)}));
    EXPECT_TRUE(pump.drain(at(1ms)).empty());
}

// Values arrive every 10 ms and drains run every 50 ms. After the emission at 0, the drains at 50
// to 200 return nothing, and the one at 250 is the first with a full interval behind it. It
// carries 0.25 and generation 2, the values of that very step.
TEST(EventPump, TimePosEveryTenMillisecondsGoesOutOncePerQuarterSecondWithItsLatestValue) {
    EventPump pump;
    std::vector<std::pair<int, Value>> emitted;  // drain time, event
    for (int ms = 0; ms <= 1000; ms += 10) {
        pump.generation = static_cast<std::uint32_t>(ms / 100);
        // The push comes before the drain of the same step; the other way round, the drain at 250
        // would hand out 0.24.
        pump.push(MpvEvent::property("time-pos", ms / 1000.0));
        // The pump thread drains every 50 ms.
        if (ms % 50 == 0) {
            for (const auto& e : as_json(pump.drain(at(std::chrono::milliseconds(ms))))) {
                emitted.emplace_back(ms, e);
            }
        }
    }
    std::vector<std::pair<int, Value>> expected;
    for (int ms : {0, 250, 500, 750, 1000}) {
        // Integer division mirrors the stamping above, so 250 gives 2 and 750 gives 7. The value
        // uses the same expression as the push, which keeps the comparison of doubles exact.
        expected.emplace_back(ms, property("time-pos", ms / 1000.0, ms / 100));
    }
    EXPECT_EQ(emitted, expected);
}

TEST(EventPump, EachCoalescedPropertyWaitsForItsOwnInterval) {
    struct Case {
        std::string name;
        std::chrono::milliseconds interval;
    };
    for (const auto& c :
         {Case{"time-pos", 250ms}, Case{"demuxer-cache-time", 500ms},
          Case{"frame-drop-count", 1000ms}, Case{"decoder-frame-drop-count", 1000ms}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(events::coalesce_interval(c.name), c.interval);
        EventPump pump;
        pump.push(MpvEvent::property(c.name, 1));
        EXPECT_EQ(pump.drain(at(0ms)).size(), 1u);  // never emitted: out at once
        pump.push(MpvEvent::property(c.name, 2));
        // The interval is inclusive at its end: for time-pos, 249 ms after the emission is too
        // early and 250 ms is enough. The early drain must also leave the value pending, or the
        // next one would find nothing.
        EXPECT_TRUE(pump.drain(at(c.interval - 1ms)).empty());
        EXPECT_EQ(as_json(pump.drain(at(c.interval))),
                  (std::vector<Value>{property(c.name, 2, 0)}));
        // A clock that reads earlier than the last emission counts as no time passed.
        pump.push(MpvEvent::property(c.name, 3));
        EXPECT_TRUE(pump.drain(at(0ms)).empty());
    }
    // Names match exactly, so a different case or a trailing space means no interval.
    for (const char* other : {"pause", "Time-pos", "time-pos ", "volume"}) {
        EXPECT_EQ(events::coalesce_interval(other), std::nullopt) << other;
    }
}

TEST(EventPump, ClearDropsPendingEventsAndForgetsEmissionTimes) {
    EventPump pump;
    pump.push(MpvEvent::property("time-pos", 1));
    EXPECT_EQ(pump.drain(at(0ms)).size(), 1u);
    pump.push(MpvEvent::property("time-pos", 2));
    pump.push(MpvEvent::Seeked{});
    pump.push_shell("update-state", 1);
    pump.clear();
    // The drain is a full second after the last emission, well past the interval of time-pos. An
    // empty batch therefore means that the values were dropped, not just held back.
    EXPECT_TRUE(pump.drain(at(1000ms)).empty());
    // The next player's first value goes out at once; shell events were left alone.
    pump.push(MpvEvent::property("time-pos", 3));
    // Only 10 ms have passed since the emission at 0, so this value would be held back if clear
    // had kept that time.
    EXPECT_EQ(as_json(pump.drain(at(10ms))), (std::vector<Value>{property("time-pos", 3, 0)}));
    EXPECT_EQ(pump.drain_shell(at(10ms)).size(), 1u);
}

TEST(EventPump, ShellEventsGoOutOncePerNamePerQuarterSecondLatestValueFirst) {
    using Shell = std::vector<std::pair<std::string, Value>>;
    EventPump pump;
    pump.push_shell("update-state", 1);
    pump.push_shell("discovery-changed", nullptr);
    // Within one drain the order of names is not part of the contract.
    auto both = pump.drain_shell(at(0ms));
    // The names differ, so the name alone decides the sorted order.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (Shell{{"discovery-changed", nullptr}, {"update-state", 1}}));
    pump.push_shell("update-state", 2);
    pump.push_shell("update-state", 3);
    // Held back because update-state went out at 0 ms; the value 2 has already been replaced by 3
    // and is never sent.
    EXPECT_TRUE(pump.drain_shell(at(100ms)).empty());
    // Names are independent: one never sent goes out at once.
    pump.push_shell("auth-sign-in-code", "ABCD");
    EXPECT_EQ(pump.drain_shell(at(200ms)), (Shell{{"auth-sign-in-code", "ABCD"}}));
    // The interval runs from this name's own emission at 0 ms; the other name's emission at 200 ms
    // does not delay it.
    EXPECT_EQ(pump.drain_shell(at(250ms)), (Shell{{"update-state", 3}}));
    // Nothing new was pushed, so even an elapsed interval does not repeat the last value.
    EXPECT_TRUE(pump.drain_shell(at(1000ms)).empty());
}

TEST(EventPump, ScriptsCallTheBridgeWithOneJsonArray) {
    // The && guard makes the script do nothing on a page where the bridge object is not defined,
    // instead of throwing.
    EXPECT_EQ(
        events::emit_script({events::Stamped{1, MpvEvent::Seeked{}}}),
        R"(window.__MIRN_DESKTOP__&&window.__MIRN_DESKTOP__.__emit([{"type":"seeked","generation":1}]))");
    // Shell entries go to a separate function and carry a kind and a value, without a generation.
    EXPECT_EQ(
        events::emit_shell_script({{"update-state", Value{{"state", "idle"}}}}),
        R"(window.__MIRN_DESKTOP__&&window.__MIRN_DESKTOP__.__emitShell([{"kind":"update-state","value":{"state":"idle"}}]))");
    // A value that cannot be written drops the batch.
    EXPECT_EQ(events::emit_script({events::Stamped{1, MpvEvent::property("media-title", "\xff")}}),
              std::nullopt);
}

// Both events are pending before the thread starts, so the order of the two scripts comes from the
// pump thread and not from the timing of the pushes.
TEST(PumpThread, EvaluatesThePlayerBatchBeforeTheShellBatchAndDrainsOn) {
    auto host = std::make_shared<support::RecordingHost>();
    auto pump = std::make_shared<EventPump>();
    pump->push(MpvEvent::StartFile{});
    pump->push_shell("discovery-changed", nullptr);
    events::spawn(host, pump);

    // The count is a total since the start, which is why the later wait asks for 3 and finds its
    // script at index 2.
    auto first = host->wait_for_scripts(2);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0], *events::emit_script({events::Stamped{0, MpvEvent::StartFile{}}}));
    EXPECT_EQ((*first)[1], *events::emit_shell_script({{"discovery-changed", nullptr}}));

    // Pushed while the thread is running, this shows that it keeps draining after its first
    // batches. The exact size of 3 below also shows that no script was evaluated for an empty
    // batch up to then.
    pump->push(MpvEvent::Seeked{});
    auto later = host->wait_for_scripts(3);
    ASSERT_TRUE(later) << later.error();
    ASSERT_EQ(later->size(), 3u);
    EXPECT_EQ((*later)[2], *events::emit_script({events::Stamped{0, MpvEvent::Seeked{}}}));
}

}  // namespace
