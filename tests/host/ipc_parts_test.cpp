// The bridge's pieces before `install`: requests refused as not ready, the policy amendment, the
// command-name decoding, the origin rule, and the asset scheme without a configuration.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "cef_objects.h"
#include "host/cef/assets/assets.h"
#include "host/cef/ipc/ipc.h"
#include "host/cef/ipc_config/config.h"
#include "host/cef/schemes/schemes.h"

namespace {

// The configuration is shared by the whole process, so this holds only where no install has run
// before it. The tests that install need a process of their own.
TEST(IpcBeforeInstall, PostsAreNotReadyAndCarryNoAllowOrigin) {
    ASSERT_EQ(host::cef::ipc::config(), nullptr);
    EXPECT_EQ(host::cef::ipc::document_start(), nullptr);
    EXPECT_EQ(host::cef::ipc::document_start_for("mirn-app://localhost/"), nullptr);

    auto* factory = host::cef::ipc::new_ipc_scheme_factory();
    cef_objects::Request r;
    r.url = "mirn-ipc://localhost/desktop_info";
    // No invoke key is sent, yet 503 is expected and not the 400 for a missing key: readiness is
    // checked first.
    r.headers = {{"Origin", "mirn-app://localhost"}};
    auto e = cef_objects::exchange(factory, r, cef_objects::Frame{"mirn-app://localhost/", true});
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(e.body, "IPC not ready");
    // Without a configuration there is no origin to name, so the header is left out.
    EXPECT_FALSE(e.headers.count("Access-Control-Allow-Origin"));
    // The header name is written out, so renaming the constant shows up here.
    EXPECT_EQ(e.headers.at("Deskapp-Response"), "error");

    r.method = "OPTIONS";  // a preflight needs no configuration
    e = cef_objects::exchange(factory, r);
    EXPECT_EQ(e.status, 204);
    EXPECT_FALSE(e.headers.count("Access-Control-Allow-Origin"));
    host::cef::abi::release(factory);
}

// The asset scheme answers a plain 404 here, where the IPC scheme answers 503.
TEST(IpcBeforeInstall, TheBundleIsNotFoundWithoutAConfiguration) {
    auto* factory = host::cef::assets::new_app_scheme_factory();
    cef_objects::Request r;
    r.url = "mirn-app://localhost/";
    r.method = "GET";
    auto e = cef_objects::exchange(factory, r);
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.mime, "text/plain");
    EXPECT_EQ(e.body, "not found");
    EXPECT_EQ(e.headers.at("Cache-Control"), "no-cache");
    host::cef::abi::release(factory);
}

TEST(WithIpcConnectSrc, AdmitsTheBridgeInEveryConnectSrc) {
    using host::cef::ipc::with_ipc_connect_src;
    struct Row {
        const char* policy;
        const char* admitted;
    };
    // A connect-src that lacks the token gets it, and a policy with no connect-src gets a new
    // directive with 'self'. Empty directives are dropped and the rest rejoined with "; ". The
    // token is matched in any case and kept as written.
    for (Row row : {
             Row{"default-src 'self'; connect-src https://api.test",
                 "default-src 'self'; connect-src https://api.test mirn-ipc:"},
             Row{"connect-src 'self' MIRN-IPC:", "connect-src 'self' MIRN-IPC:"},
             Row{"Connect-Src 'self'", "Connect-Src 'self' mirn-ipc:"},
             Row{"", "connect-src 'self' mirn-ipc:"},
             Row{" ; ;\t; ", "connect-src 'self' mirn-ipc:"},
             Row{"default-src 'none';;  img-src data:  ;",
                 "default-src 'none'; img-src data:; connect-src 'self' mirn-ipc:"},
             Row{"connect-src a; connect-src b",
                 "connect-src a mirn-ipc:; connect-src b mirn-ipc:"},
             // The token must be a word of its own, not part of one or the directive's name.
             Row{"connect-src mirn-ipc:x", "connect-src mirn-ipc:x mirn-ipc:"},
             Row{"connect-srcx a", "connect-srcx a; connect-src 'self' mirn-ipc:"},
         }) {
        EXPECT_EQ(with_ipc_connect_src(row.policy), row.admitted) << row.policy;
    }
}

TEST(CommandName, DecodesOnlyCompleteEscapes) {
    using host::cef::ipc::command_name;
    // Decoding is a single pass. In "%%41" the first percent sign has no two hex digits after it
    // and stays, then %41 becomes A. The last row passes a length because the string starts with a
    // NUL.
    const std::pair<std::string, std::string> rows[] = {
        {"desktop_info", "desktop_info"},
        {"%64esktop%5Finfo", "desktop_info"},
        {"%2F%2f", "//"},
        {"a%", "a%"},
        {"a%4", "a%4"},
        {"%zz%4g", "%zz%4g"},
        {"%%41", "%A"},
        {"%C3%A9", "\xC3\xA9"},
        {"%FF", "\xEF\xBF\xBD"},  // not UTF-8: the replacement character
        {"%00x", std::string("\0x", 2)},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(command_name(in), out) << in;
}

TEST(OnOrigin, ComparesSchemeHostAndEffectivePort) {
    using host::cef::ipc::on_origin;
    // Registered before the mirn-app URLs below are compared.
    host::cef::ipc::register_schemes(nullptr);
    // The port is compared after defaults are filled in: https without a port equals 443, so 444
    // differs.
    EXPECT_TRUE(on_origin("https://media.test/", "https://media.test:443"));
    EXPECT_TRUE(on_origin("http://media.test:80/x", "http://media.test"));
    EXPECT_TRUE(on_origin("mirn-app://localhost/library/1", "mirn-app://localhost"));
    EXPECT_FALSE(on_origin("mirn-app://other/", "mirn-app://localhost"));
    EXPECT_FALSE(on_origin("https://media.test:444/", "https://media.test"));
    EXPECT_FALSE(on_origin("http://media.test/", "https://media.test"));
    // A URL that cannot be parsed, on either side, matches nothing.
    EXPECT_FALSE(on_origin("not a url", "https://media.test"));
    EXPECT_FALSE(on_origin("https://media.test/", "not a url"));
}

TEST(InternalsScript, CarriesTheKeyAsAStringLiteralAndTheFrameworkNames) {
    // The key holds a quote and a backslash, which would end or distort the script's string
    // literal if they were pasted in unescaped.
    std::string script = host::cef::ipc::internals_script("k\"ey\\", "https://media.test:8443");
    EXPECT_NE(script.find(R"("k\"ey\\")"), std::string::npos);
    // The key is not even defined in a document of another origin.
    const auto guard = script.find("if (self.origin !== \"https://media.test:8443\") return;\n");
    EXPECT_NE(guard, std::string::npos);
    // The order is the point: the early return must stand before the key's text, or a document of
    // another origin would run past it.
    EXPECT_LT(guard, script.find("k\\\"ey"));
    EXPECT_NE(script.find("\"mirn-ipc://localhost/\""), std::string::npos);
    EXPECT_NE(script.find("\"__DESKAPP_INTERNALS__\""), std::string::npos);
    EXPECT_NE(script.find("\"Deskapp-Invoke-Key\""), std::string::npos);
    // rfind with position 0 can match only at the start, so this is a prefix test. The wrapping
    // function also makes the guard's return legal.
    EXPECT_EQ(script.rfind("(function () {\n\"use strict\";", 0), 0u);
}

}  // namespace
