#pragma once

// Environment switches of the program (`MIRN_DESKTOP_*`). The environment never changes once
// threads run, so each switch is read on first use and kept.
//
//   inline constexpr base::Switch TRACE_INPUT{"MIRN_DESKTOP_TRACE_INPUT"};
//   if (TRACE_INPUT.present()) ...

#include <optional>
#include <string_view>

namespace base {

// "1" or "true": On; "0" or "false": Off; anything else, or unset: Auto.
enum class TriState { Auto, On, Off };

class Switch {
  public:
    explicit constexpr Switch(const char* name) : name_(name) {}

    const char* name() const { return name_; }
    // The raw value; none when unset.
    std::optional<std::string_view> value() const;
    // Set, whatever its value (the trace switches).
    bool present() const { return value().has_value(); }
    // Set to exactly `expected`.
    bool equals(std::string_view expected) const { return value() == expected; }
    TriState tri_state() const;

  private:
    const char* name_;
};

// The tri-state reading of one value (none: unset).
TriState tri_state_of(std::optional<std::string_view> value);

}  // namespace base
