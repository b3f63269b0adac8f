#pragma once

// What tests may force in the engine, through environment variables of the engine's own prefix
// (never the program's). Each is read when the engine reaches the point it controls; a value
// that does not parse is reported and ignored.
//
//   MIRN_ENGINE_TEST_INIT_FAIL=<code>       cef_initialize fails at once with this exit code
//                                           (24 included: a hand-off without a running instance)
//   MIRN_ENGINE_TEST_EXECUTE_RESULT=<int>   what cef_execute_process returns in a sub-process
//                                           (0 when unset)
//   MIRN_ENGINE_TEST_ACCEL_PAINT=<mode>     what a browser created with shared textures paints,
//                                           read at its creation: "none" (nothing at all, as an
//                                           engine whose GPU path fails; the default), "memfd"
//                                           (on_accelerated_paint with one memfd plane of BGRA
//                                           pixels, which no dmabuf import accepts) or "cpu"
//                                           (on_paint, as without shared textures)
//   MIRN_ENGINE_TEST_NEVER_CLOSE=1          close_browser does nothing: no do_close and no
//                                           on_before_close (cef_shutdown still drops the
//                                           browser)
//   MIRN_ENGINE_TEST_TLS_CERT=<PEM file>    a certificate the web context accepts for the host
//                                           127.0.0.1 whoever signed it (a loopback https test
//                                           server's own), read when the context is made
//
// New controls are added to this list and read through the same readers.

#include <initializer_list>
#include <optional>
#include <string>

namespace engine::test_control {

inline constexpr char INIT_FAIL[] = "MIRN_ENGINE_TEST_INIT_FAIL";
inline constexpr char EXECUTE_RESULT[] = "MIRN_ENGINE_TEST_EXECUTE_RESULT";
inline constexpr char ACCEL_PAINT[] = "MIRN_ENGINE_TEST_ACCEL_PAINT";
inline constexpr char NEVER_CLOSE[] = "MIRN_ENGINE_TEST_NEVER_CLOSE";
inline constexpr char TLS_CERT[] = "MIRN_ENGINE_TEST_TLS_CERT";

// A decimal integer control (optional sign); none when unset or unparsable.
std::optional<int> integer(const char* name);

// A control that is one of `choices` (exactly); none when unset or another value.
std::optional<std::string> choice(const char* name, std::initializer_list<const char*> choices);

// A control's text as it is; none when unset or empty.
std::optional<std::string> text(const char* name);

}  // namespace engine::test_control
