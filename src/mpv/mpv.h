#pragma once

namespace mpv::real {

// The libmpv player; built with the playback subsystem.
class MpvPlayer {
  public:
    MpvPlayer() = default;
    MpvPlayer(const MpvPlayer&) = delete;
    MpvPlayer& operator=(const MpvPlayer&) = delete;
};

}  // namespace mpv::real
