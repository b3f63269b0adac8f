#pragma once

// What tests may force in the engine, through environment variables of the engine's own prefix
// (never the program's). Each is read when the engine reaches the point it controls; a value
// that does not parse is reported and ignored.
//
//   MIRN_ENGINE_TEST_INIT_FAIL=<code>       cef_initialize fails at once with this exit code
//                                           (24 included: a hand-off without a running instance)
//   MIRN_ENGINE_TEST_EXECUTE_RESULT=<int>   what cef_execute_process returns in a sub-process
//                                           (0 when unset)
//
// New controls are added to this list and read through the same readers.

#include <optional>

namespace engine::test_control {

inline constexpr char INIT_FAIL[] = "MIRN_ENGINE_TEST_INIT_FAIL";
inline constexpr char EXECUTE_RESULT[] = "MIRN_ENGINE_TEST_EXECUTE_RESULT";

// A decimal integer control (optional sign); none when unset or unparsable.
std::optional<int> integer(const char* name);

}  // namespace engine::test_control
