#pragma once

// The off-screen frame store the browser host fills and the compositor reads. Data only, free of
// GTK and of the engine: the compositor includes this, never the browser host.

namespace host::cef::surface {

// The browser view geometry: logical pixels, scale, and the view's place on the screen.
struct ViewState {
    int width = 1;
    int height = 1;
    double scale = 1.0;
    int screen_x = 0;
    int screen_y = 0;
};

}  // namespace host::cef::surface
