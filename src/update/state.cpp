/*
 * Renders the update state and its history as JSON objects for the page and as short text for the
 * log. UpdateState::to_json and stderr_summary both branch on the alternative the variant holds,
 * the first through std::visit, the second through a chain of as<>() tests. The records build flat
 * objects, and UpdateDiagnostics::to_json nests the JSON of the state and of its records inside
 * its own. Everything here just reads its object, so the calls need no particular order.
 */
#include "update/state.h"

#include <limits>

#include "base/text.h"

namespace update {
namespace {

// Both arms are built as json::Value so that the conditional has one type. An optional holding 0
// or an empty string counts as present and is written as that value, not as null.
template <class T>
json::Value or_null(const std::optional<T>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

// For records, which turn into JSON through their own to_json; an absent record becomes null
// rather than an empty object.
template <class T>
json::Value or_null_json(const std::optional<T>& value) {
    return value ? value->to_json() : json::Value(nullptr);
}

// "Some(12)" or "None".
std::string option_text(const std::optional<std::uint64_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

const char* flag(bool value) {
    return value ? "true" : "false";
}

// Merges several lambdas into one callable whose overload is chosen by the argument's type.
// std::visit needs a match for every alternative, so a state added to the variant without a lambda
// in to_json does not compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::string_view UpdateState::name() const {
    // Indexed by the variant's position, so the order must follow UpdateState::Variant:
    // Downloading is alternative 3 and reads kNames[3], "downloading". Reordering the variant
    // alone would compile and give wrong names.
    static constexpr std::string_view kNames[] = {"idle",        "checking", "available",
                                                  "downloading", "ready",    "error"};
    return kNames[v_.index()];
}

json::Value UpdateState::to_json() const {
    json::Value out = json::Value::object();
    out["state"] = name();
    std::visit(Overloaded{
                   [&](const Idle& s) { out["last_checked_ms"] = or_null(s.last_checked_ms); },
                   [](const Checking&) {},
                   [&](const Available& s) {
                       out["version"] = s.version;
                       out["notes"] = or_null(s.notes);
                       out["needs_authorization"] = s.needs_authorization;
                   },
                   [&](const Downloading& s) {
                       out["version"] = s.version;
                       out["received"] = s.received;
                       out["total"] = or_null(s.total);
                   },
                   [&](const Ready& s) {
                       out["version"] = s.version;
                       out["notes"] = or_null(s.notes);
                   },
                   [&](const Error& s) {
                       out["message"] = s.message;
                       out["user_initiated"] = s.user_initiated;
                       out["unreachable"] = s.unreachable;
                   },
               },
               v_);
    return out;
}

// as<>() gives null for an alternative that is not held, so at most one branch runs. Checking has
// no branch and yields just "state=checking".
std::string stderr_summary(const UpdateState& state) {
    std::string out = "state=" + std::string(state.name());
    if (const auto* s = state.as<UpdateState::Idle>()) {
        out += " last_checked_ms=" + option_text(s->last_checked_ms);
    } else if (const auto* s = state.as<UpdateState::Available>()) {
        out += " version=" + s->version + " needs_authorization=" + flag(s->needs_authorization);
    } else if (const auto* s = state.as<UpdateState::Downloading>()) {
        out += " version=" + s->version + " received=" + std::to_string(s->received) +
               " total=" + option_text(s->total);
    } else if (const auto* s = state.as<UpdateState::Ready>()) {
        out += " version=" + s->version;
    } else if (const auto* s = state.as<UpdateState::Error>()) {
        // The literal is made a std::string first because flag returns a const char*, and two
        // pointers cannot be added.
        out += std::string(" user_initiated=") + flag(s->user_initiated) +
               " message=" + base::quoted(s->message, std::numeric_limits<std::size_t>::max());
    }
    return out;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one. The return after it serves a value outside the enumeration.
std::string_view trigger_name(CheckTrigger trigger) {
    switch (trigger) {
        case CheckTrigger::Startup:
            return "startup";
        case CheckTrigger::Interval:
            return "interval";
        case CheckTrigger::Resume:
            return "resume";
        case CheckTrigger::Focus:
            return "focus";
        case CheckTrigger::Manual:
            return "manual";
    }
    return "manual";
}

std::string_view result_name(CheckResult result) {
    switch (result) {
        case CheckResult::Pending:
            return "pending";
        case CheckResult::UpToDate:
            return "up_to_date";
        case CheckResult::Found:
            return "found";
        case CheckResult::Error:
            return "error";
    }
    return "error";
}

json::Value CheckRecord::to_json() const {
    json::Value out = json::Value::object();
    out["trigger"] = trigger_name(trigger);
    out["started_ms"] = started_ms;
    out["finished_ms"] = or_null(finished_ms);
    out["result"] = result_name(result);
    out["version"] = or_null(version);
    out["error"] = or_null(error);
    return out;
}

json::Value DownloadRecord::to_json() const {
    json::Value out = json::Value::object();
    out["version"] = version;
    out["user_initiated"] = user_initiated;
    out["started_ms"] = started_ms;
    out["finished_ms"] = or_null(finished_ms);
    out["received"] = received;
    out["total"] = or_null(total);
    out["error"] = or_null(error);
    return out;
}

json::Value TransitionRecord::to_json() const {
    json::Value out = json::Value::object();
    out["at_ms"] = at_ms;
    out["state"] = state;
    return out;
}

json::Value UpdateDiagnostics::to_json() const {
    json::Value out = json::Value::object();
    out["launched_at_ms"] = launched_at_ms;
    out["captured_at_ms"] = captured_at_ms;
    out["state"] = state.to_json();
    out["checks"] = checks;
    out["first_check"] = or_null_json(first_check);
    out["last_check"] = or_null_json(last_check);
    out["version_found"] = or_null(version_found);
    out["staged_version"] = or_null(staged_version);
    out["download_ahead_in_flight"] = download_ahead_in_flight;
    out["download"] = or_null_json(download);
    // Filled from the front of the deque, so the array keeps its order, oldest transition first.
    json::Value ring = json::Value::array();
    for (const auto& record : transitions) ring.push_back(record.to_json());
    out["transitions"] = std::move(ring);
    return out;
}

}  // namespace update
