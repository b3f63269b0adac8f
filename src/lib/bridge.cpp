#include "lib/bridge.h"

namespace shell {

// The page bridge arrives with the page command table; until then pages get no bridge object.
base::Result<std::string> bridge_script() {
    return std::string();
}

}  // namespace shell
