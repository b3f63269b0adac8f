#pragma once

// The engine's command line object: the program name, switches in the order they first appeared
// and the other arguments. "--name=value" and "--name" are switches (a later one replaces an
// earlier value), "--" ends the switches, everything else is an argument.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/object.h"

namespace engine {

class CommandLine : public Counted<cef_command_line_t, CommandLine> {
  public:
    // From a process's arguments (the program name first); `program_only` drops the rest.
    static Ref<cef_command_line_t> from_args(const std::vector<std::string>& args,
                                             bool program_only = false);

    bool has(std::string_view name) const;
    // The value; empty for a switch without one; none when absent.
    std::optional<std::string> value(std::string_view name) const;
    void set(std::string_view name, std::string_view value);

  private:
    friend struct Counted<cef_command_line_t, CommandLine>;
    CommandLine();
    ~CommandLine() = default;

    // Guards the fields below: the program may edit the line from any thread.
    mutable std::mutex mutex_;
    std::string program_;
    std::vector<std::pair<std::string, std::string>> switches_;
    std::vector<std::string> arguments_;
};

// The process's arguments as text.
std::vector<std::string> main_args(const cef_main_args_t* args);

}  // namespace engine
