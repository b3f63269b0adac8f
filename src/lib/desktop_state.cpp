/*
 * Puts the special members of ActivePlayer where mpv/mpv.h is included, since destroying a
 * unique_ptr needs its complete type, and lets DesktopState take over the three shared references
 * passed to it.
 */
#include "lib/desktop_state.h"

#include "mpv/mpv.h"

ActivePlayer::ActivePlayer(std::unique_ptr<mpv::real::MpvPlayer> p, std::uint32_t g)
    : player(std::move(p)), generation(g) {}
ActivePlayer::ActivePlayer(ActivePlayer&&) noexcept = default;
ActivePlayer& ActivePlayer::operator=(ActivePlayer&&) noexcept = default;
ActivePlayer::~ActivePlayer() = default;

DesktopState::DesktopState(std::shared_ptr<events::EventPump> p,
                           std::shared_ptr<update::UpdateManager> u,
                           std::shared_ptr<discovery::DiscoveryRegistry> d)
    : pump(std::move(p)), updates(std::move(u)), discovery(std::move(d)) {}
