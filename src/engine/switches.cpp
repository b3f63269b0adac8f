/*
 * Reduces a parsed command line to a Switches value, then applies that value to a page's settings
 * or puts it into words. Switches::from uses only the command line, so a feature name is matched
 * against WebKit's own list later, in apply_features and describe. Both of those fetch the list,
 * look names up with find_feature and release the list when done.
 */
#include "engine/switches.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <string_view>

#include "engine/command_line.h"

namespace engine {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The entries of a comma-separated feature list, trimmed, empty ones left out.
std::vector<std::string> feature_list(std::string_view text) {
    std::vector<std::string> out;
    for (;;) {
        std::size_t comma = text.find(',');
        // With no comma left, `comma` is npos and the piece is the whole remaining text. "
        // SpellCheck, ,PushMessaging" gives "SpellCheck" and "PushMessaging"; the blank piece has
        // no first non-blank character and is dropped.
        std::string_view piece = text.substr(0, comma);
        std::size_t first = piece.find_first_not_of(" \t");
        std::size_t last = piece.find_last_not_of(" \t");
        if (first != std::string_view::npos)
            out.emplace_back(piece.substr(first, last - first + 1));
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

// This WebKit's feature of that identifier, from `features`; none when it has none.
WebKitFeature* find_feature(WebKitFeatureList* features, std::string_view identifier) {
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        // The match is exact, case included. The feature belongs to the list, so it must not be
        // used after the list is released.
        if (identifier == webkit_feature_get_identifier(feature)) return feature;
    }
    return nullptr;
}

}  // namespace

Switches Switches::from(const CommandLine& line) {
    Switches s;
    // The entries are copies, since the text they are cut from may be a temporary that ends with
    // this statement.
    const std::vector<std::string> disabled =
        feature_list(line.value("disable-features").value_or(""));
    auto named = [&](std::string_view feature) { return contains(disabled, feature); };
    auto off = [&](const char* identifier) {
        // Two switches can ask for the same feature: "disable-notifications" together with
        // PushMessaging still lists PushAPI once. The order of the entries follows the tests
        // below, not the command line, which matters because operator== compares the lists in
        // order.
        if (!contains(s.features_off, identifier)) s.features_off.emplace_back(identifier);
    };
    s.refuse_pings = line.has("no-pings");
    s.spell_checking_off =
        line.has("disable-spell-checking") || named("SpellCheck") || named("SpellCheckService");
    s.credential_storage_off = named("PasswordManager");
    if (line.has("disable-notifications")) {
        off("Notifications");
        off("NotificationEvent");
        off("PushAPI");
    }
    if (named("PushMessaging")) off("PushAPI");
    if (named("SafeBrowsing")) off("SafeBrowsing");
    if (named("LocalNetworkAccessChecks")) off("LocalNetworkAccess");
    return s;
}

void apply_features(const Switches& switches, WebKitSettings* settings) {
    // This only turns features off; one that is already off in `settings` is not turned on again.
    if (switches.features_off.empty()) return;
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (const std::string& identifier : switches.features_off)
        if (WebKitFeature* feature = find_feature(features, identifier))
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    // Released after the loop, as the features found in it point into the list.
    webkit_feature_list_unref(features);
}

std::string describe(const Switches& switches) {
    std::vector<std::string> parts;
    if (switches.refuse_pings) parts.emplace_back("hyperlink-auditing pings");
    if (switches.spell_checking_off) parts.emplace_back("spell checking");
    if (switches.credential_storage_off) parts.emplace_back("stored HTTP credentials");
    if (!switches.features_off.empty()) {
        WebKitFeatureList* features = webkit_settings_get_all_features();
        std::string known;
        for (const std::string& identifier : switches.features_off) {
            if (!find_feature(features, identifier)) continue;
            // The first known name brings the heading and later ones a comma: "WebKit features
            // Notifications, PushAPI". If no name is known, `known` stays empty and adds no part.
            known += known.empty() ? "WebKit features " : ", ";
            known += identifier;
        }
        webkit_feature_list_unref(features);
        if (!known.empty()) parts.push_back(std::move(known));
    }
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : "; ") + part;
    return out;
}

}  // namespace engine
