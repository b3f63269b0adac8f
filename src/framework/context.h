#pragma once

// The application context: the compiled configuration, the embedded page assets and the run's
// invoke key. Built once by `main` before the app; the key lives only in memory.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GBytes GBytes;
typedef struct _GResource GResource;

namespace framework {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of a minisign public key file
};

// Lets pages in the named windows call the commands it allows. `local` admits the framework's own
// asset origins; `remote_urls` are origin patterns such as "https://*" or "https://*:*".
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    bool local = true;
    std::vector<std::string> remote_urls;
    // "allow-<command>" with the command's underscores as dashes (`allow_permission`), and
    // "core:default".
    std::vector<std::string> permissions;
};

struct Config {
    std::string product_name;
    std::string version;
    // Also the icon-theme name of every window's icon.
    std::string identifier;
    // Resource paths of the window icon's images (PNG, any sizes): every window's icon when the
    // icon theme has none of that name.
    std::vector<std::string> icons;
    std::optional<std::string> csp;  // of the embedded HTML assets
    UpdaterSettings updater;
    std::vector<Capability> capabilities;
};

// A command name: one or more of "a"-"z", "0"-"9" and "_". Only these can be allowed, so that
// the spelling of a permission names exactly one command.
bool is_command_name(std::string_view name);

// The allow-permission of a command in the framework's manner: "allow-window-close" for
// "window_close". A name that is no command name is a programming error (panic).
std::string allow_permission(std::string_view command);

class Asset {
  public:
    Asset(std::shared_ptr<GBytes> data, std::string mime_type, std::optional<std::string> csp);
    std::string_view bytes() const;
    const std::string& mime_type() const { return mime_type_; }
    const std::optional<std::string>& csp() const { return csp_; }

  private:
    std::shared_ptr<GBytes> data_;
    std::string mime_type_;
    std::optional<std::string> csp_;
};

// Page assets compiled into the program as a GResource bundle.
class Assets {
  public:
    Assets() = default;
    // `prefix` is the resource path the bundle's files live under ("/app/page").
    Assets(GResource* resource, std::string prefix, std::optional<std::string> html_csp);

    // `path` relative to the bundle root, with or without a leading "/"; "" and "/" name
    // "index.html". None when the bundle has no such file.
    std::optional<Asset> get(std::string_view path) const;

  private:
    GResource* resource_ = nullptr;  // static, owned by the generated resource code
    std::string prefix_;
    std::optional<std::string> html_csp_;
};

class Context {
  public:
    Context(Config config, Assets assets);

    const Config& config() const { return config_; }
    const Assets& assets() const { return assets_; }
    // Random per run; never stored or logged.
    const std::string& invoke_key() const { return invoke_key_; }

  private:
    Config config_;
    Assets assets_;
    std::string invoke_key_;
};

// MIME type by file extension, for the web types a page bundle holds.
std::string mime_type_for(std::string_view path);

}  // namespace framework
