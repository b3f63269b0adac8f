// What the browser reads of a resolved advert, over synthetic adverts: the TXT rules, the port,
// the server id, TLS, the LAN URL checks, the defaults and the addresses.
#include "discovery/advert/advert.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace {

using discovery::Advert;
using discovery::ResolvedService;
using discovery::TxtProperty;

// For a property that carries a value, even an empty one. A key with no value at all is written as
// TxtProperty{key, std::nullopt}, which the tests keep apart from "".
TxtProperty pair(std::string key, std::string value) {
    return TxtProperty{std::move(key), std::move(value)};
}

// Everything but the TXT properties and the port is fixed. The default port is usable by itself,
// so an advert is not ignored just because a test gives no "port" property.
ResolvedService service(std::vector<TxtProperty> txt, std::uint16_t port = 8096) {
    ResolvedService s;
    s.full_name = "Den._mirn._tcp.local.";
    s.port = port;
    s.addresses = {discovery::Ipv4{10, 0, 0, 2}};
    s.txt = std::move(txt);
    return s;
}

// Runs both steps, from_resolved and then discovery::describe, as one call. An empty result means
// the advert is ignored; a bad optional field only leaves that field at its default.
std::optional<discovery::DiscoveredServer> describe(std::vector<TxtProperty> txt,
                                                    std::uint16_t port = 8096) {
    return discovery::describe(Advert::from_resolved(service(std::move(txt), port)));
}

TEST(AdvertTxt, KeysMatchInAnyCaseAndValuesAreTrimmedAndBounded) {
    struct Case {
        std::vector<TxtProperty> txt;
        const char* key;
        std::optional<std::string> value;
    };
    // The longest value kept, 255 bytes. The limit applies after trimming: max with two spaces on
    // each side is 259 bytes and still passes, while max plus one more letter, 256 bytes, is
    // absent.
    const std::string max(255, 'v');
    // Keys that differ only in ASCII case are one property and the last one wins, even when its
    // value is blank: "First" followed by " " gives no value, not "First". Text that is not valid
    // UTF-8 is absent as well, never repaired or cut.
    const Case cases[] = {
        {{pair("PORT", " 8443 ")}, "port", "8443"},
        {{pair("port", "1")}, "PoRt", "1"},
        {{pair("name", "\u00a0\u3000Den\u2003\t\n")}, "name", "Den"},
        {{pair("name", "Den Server")}, "name", "Den Server"},
        {{pair("name", "   ")}, "name", std::nullopt},
        {{pair("name", "")}, "name", std::nullopt},
        {{TxtProperty{"name", std::nullopt}}, "name", std::nullopt},
        {{pair("name", max)}, "name", max},
        {{pair("name", "  " + max + "  ")}, "name", max},
        {{pair("name", max + "v")}, "name", std::nullopt},
        {{pair("name", "bad \xff byte")}, "name", std::nullopt},
        {{pair("namé", "x")}, "name", std::nullopt},
        {{pair("Name", "First"), pair("NAME", "Second")}, "name", "Second"},
        {{pair("name", "First"), pair("Name", " ")}, "name", std::nullopt},
        {{pair("name", "First"), pair("id", "x")}, "name", "First"},
        {{}, "name", std::nullopt},
    };
    for (const auto& c : cases) {
        auto advert = Advert::from_resolved(service(c.txt));
        EXPECT_EQ(advert.txt(c.key), c.value) << c.txt.size() << " properties, key " << c.key
                                              << ", first " << (c.txt.empty() ? "" : c.txt[0].key);
    }
}

// Looks at the stored map rather than at txt(). A missing value and one that is not UTF-8 (\xc3
// needs a continuation byte, and \x28 is none) are both stored as "", so their keys stay. Only
// ASCII letters are folded, so "ÄId" becomes "Äid".
TEST(AdvertTxt, PropertiesKeepOnlyAsciiCaseFoldedKeysAndTextValues) {
    auto advert =
        Advert::from_resolved(service({pair("ÄId", "1"), TxtProperty{"flag", std::nullopt},
                                       pair("bin", "\xc3\x28"), pair("Ok", "é")}));
    const std::map<std::string, std::string> expected = {
        {"Äid", "1"}, {"flag", ""}, {"bin", ""}, {"ok", "é"}};
    EXPECT_EQ(advert.properties, expected);
    EXPECT_EQ(advert.port, 8096);
    EXPECT_EQ(advert.full_name, "Den._mirn._tcp.local.");
}

TEST(AdvertPort, ATxtPortReplacesTheServicePortOnlyWhenValidAndNotZero) {
    struct Case {
        const char* value;
        std::uint16_t srv_port;
        std::optional<std::uint16_t> port;  // none: the advert is ignored
    };
    // White space around the number, one leading plus and leading zeros are accepted; anything
    // else falls back to the service port. Values out of range must not wrap: 65536 cut to 16 bits
    // would be 0, and 70000 would be 4464. A TXT port can also rescue a service port of 0, as
    // "8443" does.
    const Case cases[] = {
        {"8443", 8096, 8443},      {" 8443 ", 8096, 8443},
        {"+80", 8096, 80},         {"65535", 8096, 65535},
        {"007", 8096, 7},          {"0", 8096, 8096},
        {"-1", 8096, 8096},        {"65536", 8096, 8096},
        {"70000", 8096, 8096},     {"80a", 8096, 8096},
        {"8 0", 8096, 8096},       {"+", 8096, 8096},
        {"++80", 8096, 8096},      {"0x50", 8096, 8096},
        {"٨٠", 8096, 8096},        {"99999999999999999999", 8096, 8096},
        {"8443", 0, 8443},         {"0", 0, std::nullopt},
        {"junk", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto server = describe({pair("port", c.value)}, c.srv_port);
        // Both sides must agree before either is dereferenced: once this holds, a server that is
        // present means c.port is too.
        ASSERT_EQ(server.has_value(), c.port.has_value()) << '"' << c.value << '"';
        if (server) {
            EXPECT_EQ(server->port, *c.port) << '"' << c.value << '"';
        }
    }
    // With no TXT port, the service port alone decides whether the advert is listed.
    EXPECT_EQ(describe({}, 0), std::nullopt);
    EXPECT_EQ(describe({}, 9)->port, 9);
}

TEST(AdvertFields, IdIsLowerCasedTlsIsExactlyOneAndTheRestHaveDefaults) {
    auto bare = describe({});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->server_id, "");
    EXPECT_EQ(bare->name, "mirn server");
    EXPECT_EQ(bare->version, "");
    EXPECT_FALSE(bare->tls);
    EXPECT_EQ(bare->advertised_lan_url, std::nullopt);

    // The id is trimmed and only its ASCII letters are lower-cased, so "Ä" stays as it is.
    auto full = describe({pair("ID", " Den-ABC-Ä1 "), pair("name", "Den"), pair("ver", "2.4.0"),
                          pair("tls", " 1 ")});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->server_id, "den-abc-Ä1");
    EXPECT_EQ(full->name, "Den");
    EXPECT_EQ(full->version, "2.4.0");
    EXPECT_TRUE(full->tls);

    // The trimmed value is compared as text, not read as a number: "01" is not TLS, although a
    // port of "007" is read as 7.
    for (const char* tls : {"true", "yes", "11", "01", "0", "TRUE", ""}) {
        EXPECT_FALSE(describe({pair("tls", tls)})->tls) << '"' << tls << '"';
    }
    // A blank name and one of 256 bytes are both absent, so both give the default name.
    for (const std::string& name : {std::string("   "), std::string(256, 'n')}) {
        EXPECT_EQ(describe({pair("name", name)})->name, "mirn server") << name.size();
    }
}

TEST(AdvertLanUrl, OnlyPlainHttpsHostsWithoutUserInformationAreKept) {
    struct Case {
        std::string value;
        bool kept;
    };
    const Case cases[] = {
        {"https://den.example", true},
        {"https://den.example:8443", true},
        {"https://den.example/media/", true},
        {"https://den.example/", true},
        {"https://den.example///", true},
        {"https://Den.Example:8443/x?q=1#f", true},
        {"https://10.0.0.9:8443/", true},
        {"https://bücher.example/", true},  // its host is xn--bcher-kva.example
        {"http://den.example/", false},
        {"HTTPS://den.example/", false},
        {"Https://den.example/", false},
        {" https://den.example/", true},  // trimmed first, like every value
        {"https://user@den.example/", false},
        {"https://user:pw@den.example/", false},
        {"https://:pw@den.example/", false},
        {"https://@den.example/", false},
        {"https://den.example\\@evil.example/", false},
        {"https://den.example/@path", true},
        {"https://den_1.example/", false},
        {"https://[::1]:8443/", false},
        {"https://[fe80::1]/", false},
        {"https://den example/", false},
        {"https://", false},
        {"https:///den", true},  // read as https://den/, by browsers too
        {"https://den.example:99999/", false},
        {"https://den%2Eexample/", true},  // the parser decodes it to den.example
        {"https://den.example/" + std::string(230, 'p'), true},
        {"https://den.example/" + std::string(240, 'p'), false},  // over 255 bytes: absent
    };
    for (const auto& c : cases) {
        // The id is needed here, since without one every URL would be dropped and the refused
        // cases would prove nothing. A refused URL must not cost the server its listing.
        auto server = describe({pair("id", "abc"), pair("lanUrl", c.value)});
        ASSERT_TRUE(server);
        if (c.kept) {
            EXPECT_EQ(server->advertised_lan_url, std::string(base::trim_unicode(c.value)))
                << c.value;
        } else {
            EXPECT_EQ(server->advertised_lan_url, std::nullopt) << c.value;
        }
    }
}

TEST(AdvertLanUrl, ControlCharactersAnywhereAreRefused) {
    // The URL parser drops tabs and line feeds, so each of these would otherwise pass as
    // https://den.example/... and be handed to the opener with the control character inside.
    const std::string controls[] = {
        std::string(1, '\0'), "\t", "\n", "\r", "\x1b", "\x7f",
        "\xc2\x80",  // U+0080
        "\xc2\x85",  // U+0085 NEXT LINE
        "\xc2\x9b",  // U+009B CONTROL SEQUENCE INTRODUCER
    };
    // The split points fall in the host, path, query, fragment and port. Each is inside the value,
    // because a tab or line feed at either end would be trimmed off before the check.
    const std::pair<std::string, std::string> places[] = {
        {"https://den.exa", "mple/"},      {"https://den.example/med", "ia/"},
        {"https://den.example/?q=", "1"},  {"https://den.example/#", "f"},
        {"https://den.example:84", "43/"},
    };
    for (const auto& control : controls) {
        for (const auto& [before, after] : places) {
            const std::string value = before + control + after;
            auto server = describe({pair("id", "abc"), pair("lanUrl", value)});
            ASSERT_TRUE(server);
            EXPECT_EQ(server->advertised_lan_url, std::nullopt)
                << base::escaped(value) << " was kept";
        }
    }
    // U+00A0 and later are not control characters.
    EXPECT_EQ(describe({pair("id", "abc"), pair("lanUrl", "https://den.example/\xc2\xa0x")})
                  ->advertised_lan_url,
              "https://den.example/\xc2\xa0x");
}

TEST(AdvertLanUrl, NeedsAServerId) {
    EXPECT_EQ(describe({pair("lanUrl", "https://den.example/")})->advertised_lan_url, std::nullopt);
    // A blank id counts as none, so it drops the URL too.
    EXPECT_EQ(
        describe({pair("id", " "), pair("lanUrl", "https://den.example/")})->advertised_lan_url,
        std::nullopt);
    EXPECT_EQ(
        describe({pair("id", "x"), pair("LANURL", "https://den.example/")})->advertised_lan_url,
        "https://den.example/");
}

TEST(AdvertAddresses, IPv4OnlySortedAsTextWithoutDuplicates) {
    struct Case {
        std::vector<discovery::Address> addresses;
        std::vector<std::string> listed;
    };
    const discovery::Ipv6 loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Case cases[] = {
        {{discovery::Ipv4{10, 0, 0, 9}, discovery::Ipv4{10, 0, 0, 10},
          discovery::Ipv4{10, 0, 0, 9}},
         {"10.0.0.10", "10.0.0.9"}},
        {{discovery::Ipv4{192, 168, 1, 20}, loopback6, discovery::Ipv4{0, 0, 0, 0}},
         {"0.0.0.0", "192.168.1.20"}},
        {{discovery::Ipv4{255, 255, 255, 255}}, {"255.255.255.255"}},
        {{loopback6}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto s = service({});
        s.addresses = c.addresses;
        // Calls discovery::describe itself, since the helper above has no way to set the
        // addresses.
        auto server = discovery::describe(Advert::from_resolved(s));
        ASSERT_TRUE(server);  // an advert without IPv4 is still listed
        EXPECT_EQ(server->addresses, c.listed);
    }
}

}  // namespace
