// Installs one package over and over, as the updater does, until it is killed:
//
//   update_install_probe appimage FILE PACKAGE
//   update_install_probe tree PROGRAM PACKAGE
//
// Prints "installed" after each install; a failed install ends it with status 1.
#include <cstdio>
#include <fstream>
#include <string>

#include "update/plugin/updater.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: update_install_probe appimage|tree TARGET PACKAGE\n", stderr);
        return 2;
    }
    const std::string kind = argv[1];
    std::ifstream in(argv[3], std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    for (;;) {
        auto installed = kind == "appimage"
                             ? update::plugin::replace_appimage(argv[2], bytes)
                             : update::plugin::replace_tree(
                                   argv[2], bytes, update::plugin::unpack_limit(bytes.size()));
        if (!installed) {
            std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
            return 1;
        }
        std::puts("installed");
        std::fflush(stdout);
    }
}
