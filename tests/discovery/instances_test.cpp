// What the service browser makes of Avahi's reports: one advert per full instance name over all
// its interfaces and protocols, the full-name form, and TXT lists in the library's own order.
#include "discovery/avahi/instances.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "discovery/avahi/avahi.h"
#include "discovery/avahi/libavahi.h"

namespace {

using discovery::Address;
using discovery::Ipv4;
using discovery::ResolvedService;
using discovery::avahi::InstanceTable;
using discovery::avahi::Removed;
using discovery::avahi::Report;
using discovery::avahi::Where;

const Where kLo{1, AVAHI_PROTO_INET};
const Where kEth{2, AVAHI_PROTO_INET};
const Where kEth6{2, AVAHI_PROTO_INET6};

ResolvedService one(std::vector<Address> addresses, std::uint16_t port = 8096,
                    std::string version = "1") {
    ResolvedService s;
    s.port = port;
    s.addresses = std::move(addresses);
    s.txt = {{"ver", version}};
    return s;
}

// The addresses a report gives for the whole service; none when it is not a resolved service.
std::optional<std::vector<Address>> addresses_of(const Report& report) {
    if (auto* s = std::get_if<ResolvedService>(&report)) return s->addresses;
    return std::nullopt;
}

bool says_nothing(const Report& report) {
    return std::holds_alternative<std::monostate>(report);
}

TEST(InstanceTable, EachResolveReplacesItsInstanceAndTheServiceEndsWithItsLastInstance) {
    const Ipv4 lo{127, 0, 0, 1}, eth{10, 0, 0, 9}, eth_later{10, 0, 0, 8};
    const discovery::Ipv6 link{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    InstanceTable table;
    EXPECT_EQ(table.appeared("den", kLo), std::nullopt);
    EXPECT_EQ(table.appeared("den", kEth), std::nullopt);
    EXPECT_EQ(table.appeared("den", kEth6), std::nullopt);
    EXPECT_EQ(table.size(), 1u);

    EXPECT_EQ(addresses_of(table.resolved("den", kEth, one({eth}))), (std::vector<Address>{eth}));
    EXPECT_EQ(addresses_of(table.resolved("den", kLo, one({lo}))), (std::vector<Address>{lo, eth}));
    EXPECT_EQ(addresses_of(table.resolved("den", kEth6, one({link}))),
              (std::vector<Address>{lo, eth, link}));
    // A later resolve on one interface replaces only that interface's address.
    auto later = table.resolved("den", kEth, one({eth_later}, 9000, "2"));
    EXPECT_EQ(addresses_of(later), (std::vector<Address>{lo, eth_later, link}));
    auto& service = std::get<ResolvedService>(later);
    EXPECT_EQ(service.full_name, "den");
    EXPECT_EQ(service.port, 9000);
    ASSERT_EQ(service.txt.size(), 1u);
    EXPECT_EQ(service.txt[0].value, "2");

    // One interface leaving shrinks the service; only the last one ends it.
    EXPECT_EQ(addresses_of(table.vanished("den", kEth)), (std::vector<Address>{lo, link}));
    EXPECT_EQ(addresses_of(table.vanished("den", kEth6)), (std::vector<Address>{lo}));
    auto gone = table.vanished("den", kLo);
    ASSERT_TRUE(std::holds_alternative<Removed>(gone));
    EXPECT_EQ(std::get<Removed>(gone).full_name, "den");
    EXPECT_EQ(table.size(), 0u);
}

TEST(InstanceTable, ReportsOfUnknownInstancesAndUnresolvedServicesSayNothing) {
    InstanceTable table;
    EXPECT_TRUE(says_nothing(table.resolved("den", kLo, one({Ipv4{127, 0, 0, 1}}))));
    EXPECT_TRUE(says_nothing(table.vanished("den", kLo)));

    table.appeared("den", kLo);
    table.appeared("den", kLo);  // a repeat adds no instance
    table.appeared("den", kEth);
    EXPECT_TRUE(says_nothing(table.resolved("den", kEth6, one({}))));
    // Nothing resolved yet: one instance leaving tells nothing, the last one ends the service.
    EXPECT_TRUE(says_nothing(table.vanished("den", kEth)));
    EXPECT_TRUE(says_nothing(table.vanished("den", kEth)));
    EXPECT_TRUE(std::holds_alternative<Removed>(table.vanished("den", kLo)));
}

TEST(InstanceTable, ANewNameAtCapacityForgetsTheServiceReportedLeastRecently) {
    InstanceTable table;
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(table.appeared("s" + std::to_string(i), kLo), std::nullopt);
    }
    table.resolved("s0", kLo, one({}));  // s0 reported again: s1 is now the stalest
    EXPECT_EQ(table.appeared("s64", kLo), "s1");
    EXPECT_EQ(table.size(), 64u);
    EXPECT_TRUE(says_nothing(table.resolved("s1", kLo, one({}))));
    EXPECT_EQ(table.appeared("s0", kEth), std::nullopt);  // a known name takes no room
    EXPECT_EQ(table.appeared("s65", kLo), "s2");
}

TEST(AvahiNames, TheFullNameEscapesTheInstanceSoNoTwoServicesShareIt) {
    using discovery::avahi::full_name;
    EXPECT_EQ(full_name("Den", "_mirn._tcp", "local"), "Den._mirn._tcp.local.");
    EXPECT_EQ(full_name("Den Server", "_mirn._tcp", "local"), "Den\\032Server._mirn._tcp.local.");
    // "a.b" in one instance name and the labels "a" and "b" are different services.
    EXPECT_EQ(full_name("a.b", "_mirn._tcp", "local"), "a\\.b._mirn._tcp.local.");
    EXPECT_EQ(full_name("a\\b", "_mirn._tcp", "local"), "a\\\\b._mirn._tcp.local.");
    EXPECT_NE(full_name("a.b", "_mirn._tcp", "local"), full_name("a\\.b", "_mirn._tcp", "local"));
    EXPECT_EQ(full_name(nullptr, "_mirn._tcp", "local"), std::nullopt);
}

TEST(AvahiTxt, PropertiesComeInTheLibrarysOrderSplitAtTheFirstEquals) {
    // The library's list, in the order its own iteration gives.
    AvahiStringList* list = avahi_string_list_new("Name=First", "flag", "empty=", "=novalue",
                                                  "a=b=c", "name=Second", nullptr);
    ASSERT_NE(list, nullptr);
    list =
        avahi_string_list_add_arbitrary(list, reinterpret_cast<const std::uint8_t*>("bin=\xff"), 5);
    std::vector<std::string> library_order;
    for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
        library_order.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                                   avahi_string_list_get_size(item));
    }

    auto properties = discovery::avahi::txt_properties(list);
    avahi_string_list_free(list);
    ASSERT_EQ(properties.size(), library_order.size());
    for (std::size_t i = 0; i < properties.size(); ++i) {
        const auto& p = properties[i];
        EXPECT_EQ(p.value ? p.key + "=" + *p.value : p.key, library_order[i]) << i;
    }
    auto find = [&](const std::string& key) {
        return std::find_if(properties.begin(), properties.end(),
                            [&](auto& p) { return p.key == key; });
    };
    EXPECT_EQ(find("flag")->value, std::nullopt);
    EXPECT_EQ(find("empty")->value, "");
    EXPECT_EQ(find("")->value, "novalue");
    EXPECT_EQ(find("a")->value, "b=c");
    EXPECT_EQ(find("bin")->value, "\xff");

    // "The later one wins" is decided on that order.
    auto first = std::find(library_order.begin(), library_order.end(), "Name=First");
    auto second = std::find(library_order.begin(), library_order.end(), "name=Second");
    ResolvedService s;
    s.port = 1;
    s.txt = properties;
    EXPECT_EQ(discovery::Advert::from_resolved(s).txt("name"), first < second ? "Second" : "First");
}

}  // namespace
