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
    EXPECT_TRUE(table.appeared("den", kLo));
    EXPECT_TRUE(table.appeared("den", kEth));
    EXPECT_TRUE(table.appeared("den", kEth6));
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

TEST(InstanceTable, AListedServiceKeepsItsPlaceWhateverArrivesAfterIt) {
    using discovery::avahi::MAX_LISTED;
    InstanceTable table;
    ASSERT_TRUE(table.appeared("den", kLo));
    ASSERT_FALSE(says_nothing(table.resolved("den", kLo, one({Ipv4{127, 0, 0, 1}}))));
    for (std::size_t i = 1; i < MAX_LISTED; ++i) {
        ASSERT_TRUE(table.appeared("s" + std::to_string(i), kLo)) << i;
    }
    // Full: later names wait, unresolved and unreported, however many come.
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(table.appeared("flood" + std::to_string(i), kLo)) << i;
        EXPECT_FALSE(table.appeared("flood" + std::to_string(i), kEth)) << i;
    }
    EXPECT_EQ(table.listed(), MAX_LISTED);
    EXPECT_EQ(table.size(), MAX_LISTED + 100);
    EXPECT_EQ(table.list_waiting(), std::nullopt);
    EXPECT_TRUE(says_nothing(table.resolved("flood0", kLo, one({}))));
    EXPECT_TRUE(says_nothing(table.vanished("flood0", kLo)));
    EXPECT_TRUE(says_nothing(table.vanished("flood0", kEth)));  // its end was never told either
    // A listed name takes another instance at any time.
    EXPECT_TRUE(table.appeared("den", kEth));
    EXPECT_EQ(addresses_of(table.resolved("den", kEth, one({Ipv4{10, 0, 0, 9}}))),
              (std::vector<Address>{Ipv4{127, 0, 0, 1}, Ipv4{10, 0, 0, 9}}));

    // A listed service that ends frees its place for the one that has waited longest, with every
    // instance it still has.
    EXPECT_TRUE(std::holds_alternative<Removed>(table.vanished("s1", kLo)));
    auto next = table.list_waiting();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->name, "flood1");
    EXPECT_EQ(next->instances, (std::vector<Where>{kLo, kEth}));
    EXPECT_EQ(table.list_waiting(), std::nullopt);
    EXPECT_EQ(addresses_of(table.resolved("flood1", kEth, one({Ipv4{10, 0, 0, 7}}))),
              (std::vector<Address>{Ipv4{10, 0, 0, 7}}));
    EXPECT_EQ(addresses_of(table.vanished("flood1", kLo)),
              (std::vector<Address>{Ipv4{10, 0, 0, 7}}));

    // The flood going by leaves den as it was.
    for (int i = 2; i < 100; ++i) {
        auto name = "flood" + std::to_string(i);
        table.vanished(name, kLo);
        table.vanished(name, kEth);
    }
    EXPECT_TRUE(std::holds_alternative<Removed>(table.vanished("flood1", kEth)));
    EXPECT_EQ(table.list_waiting(), std::nullopt);  // nothing waits any more
    EXPECT_EQ(table.size(), MAX_LISTED - 1);
    auto current = table.current();
    ASSERT_EQ(current.size(), 1u);  // the others never resolved
    EXPECT_EQ(current[0].full_name, "den");
    EXPECT_EQ(current[0].addresses, (std::vector<Address>{Ipv4{127, 0, 0, 1}, Ipv4{10, 0, 0, 9}}));
}

TEST(InstanceTable, WaitingNamesAreBoundedAndTheNewestAreTheOnesLeftOut) {
    using discovery::avahi::MAX_LISTED;
    using discovery::avahi::MAX_WAITING;
    InstanceTable table;
    for (std::size_t i = 0; i < MAX_LISTED + MAX_WAITING; ++i)
        table.appeared(std::to_string(i), kLo);
    EXPECT_FALSE(table.appeared("late", kLo));
    EXPECT_EQ(table.size(), MAX_LISTED + MAX_WAITING);
    EXPECT_TRUE(says_nothing(table.resolved("late", kLo, one({}))));
    EXPECT_TRUE(says_nothing(table.vanished("late", kLo)));

    // A place in the list goes to the longest waiting; its place among the waiting to a newcomer.
    ASSERT_TRUE(std::holds_alternative<Removed>(table.vanished("0", kLo)));
    auto next = table.list_waiting();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->name, std::to_string(MAX_LISTED));
    EXPECT_FALSE(table.appeared("later", kLo));
    EXPECT_EQ(table.size(), MAX_LISTED + MAX_WAITING);
    EXPECT_FALSE(table.appeared("latest", kLo));
    EXPECT_EQ(table.size(), MAX_LISTED + MAX_WAITING);  // left out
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

    // A service that waited is resolved from its full name, split back into its parts.
    using discovery::avahi::NameParts;
    using discovery::avahi::split_full_name;
    for (const char* instance : {"Den", "Den Server", "a.b", "a\\b", "Ünïcode ☃"}) {
        auto joined = full_name(instance, "_mirn._tcp", "local");
        ASSERT_TRUE(joined) << instance;
        EXPECT_EQ(split_full_name(*joined), (NameParts{instance, "_mirn._tcp", "local"}))
            << *joined;
    }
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
