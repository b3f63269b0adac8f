#pragma once

// LAN server discovery as the shell uses it.

#include <cstdint>

namespace framework {
class AppHandle;
}

namespace discovery {

// Servers seen by mDNS; created empty with revision 0.
class DiscoveryRegistry {
  public:
    std::uint64_t revision() const { return revision_; }

  private:
    std::uint64_t revision_ = 0;
};

// Starts the detached discovery browse thread; returns at once.
void spawn(const framework::AppHandle& app);

}  // namespace discovery
