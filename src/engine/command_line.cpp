/*
 * Turns a process's arguments into switches and plain arguments, and lets the program read and
 * edit the switches through a C table. `from_args` parses once; after that the table's functions
 * convert their strings to UTF-8 and call `has`, `value` and `set`, which take the mutex for each
 * call. Lookups scan a vector, which is what keeps the order of first appearance. `main_args`
 * supplies the text to parse.
 */
#include "engine/command_line.h"

#include <algorithm>

#include "engine/text.h"

namespace engine {
namespace {

CommandLine* self_of(cef_command_line_t* table) {
    return CommandLine::from(table);
}

int has_switch(cef_command_line_t* self, const cef_string_t* name) noexcept {
    return self_of(self)->has(to_utf8(name)) ? 1 : 0;
}

cef_string_userfree_t get_switch_value(cef_command_line_t* self,
                                       const cef_string_t* name) noexcept {
    std::optional<std::string> value = self_of(self)->value(to_utf8(name));
    return value ? make_userfree(*value) : nullptr;
}

void append_switch(cef_command_line_t* self, const cef_string_t* name) noexcept {
    self_of(self)->set(to_utf8(name), "");
}

void append_switch_with_value(cef_command_line_t* self, const cef_string_t* name,
                              const cef_string_t* value) noexcept {
    self_of(self)->set(to_utf8(name), to_utf8(value));
}

}  // namespace

CommandLine::CommandLine() {
    table.has_switch = &has_switch;
    table.get_switch_value = &get_switch_value;
    table.append_switch = &append_switch;
    table.append_switch_with_value = &append_switch_with_value;
}

Ref<cef_command_line_t> CommandLine::from_args(const std::vector<std::string>& args,
                                               bool program_only) {
    auto* line = new CommandLine;
    // Adopted at once, so the returns below share this reference and an exception while parsing
    // releases the object.
    Ref<cef_command_line_t> ref = adopt(line);
    if (args.empty()) return ref;
    line->program_ = args[0];
    if (program_only) return ref;
    bool switches = true;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (switches && arg == "--") {
            switches = false;
            continue;
        }
        // "--a=b=c" splits at the first "=" into a and "b=c". "--=x" has no name and falls through
        // to the arguments, as does "-a"; so does a second "--", since `switches` is false by
        // then.
        if (switches && arg.size() > 2 && arg.substr(0, 2) == "--") {
            std::string_view body = arg.substr(2);
            std::size_t eq = body.find('=');
            std::string_view name = body.substr(0, eq);
            if (!name.empty()) {
                line->set(name, eq == std::string_view::npos ? "" : body.substr(eq + 1));
                continue;
            }
        }
        line->arguments_.emplace_back(arg);
    }
    return ref;
}

bool CommandLine::has(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return std::any_of(switches_.begin(), switches_.end(),
                       [&](const auto& entry) { return entry.first == name; });
}

std::optional<std::string> CommandLine::value(std::string_view name) const {
    std::lock_guard lock(mutex_);
    // The result is a copy, so it stays valid after the lock ends and a later `set` changes the
    // entry.
    for (const auto& [key, value] : switches_)
        if (key == name) return value;
    return std::nullopt;
}

void CommandLine::set(std::string_view name, std::string_view value) {
    if (name.empty()) return;
    std::lock_guard lock(mutex_);
    // A repeated name changes its value in place: a=1, b=2, a=3 ends as a=3, b=2.
    for (auto& [key, current] : switches_) {
        if (key == name) {
            current = value;
            return;
        }
    }
    switches_.emplace_back(name, value);
}

std::vector<std::string> main_args(const cef_main_args_t* args) {
    std::vector<std::string> out;
    if (!args || !args->argv) return out;
    // A null entry becomes an empty string, so the arguments after it keep their index.
    for (int i = 0; i < args->argc; ++i) out.emplace_back(args->argv[i] ? args->argv[i] : "");
    return out;
}

}  // namespace engine
