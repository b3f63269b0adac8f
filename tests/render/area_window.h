#pragma once

// What the in-process tests of the X child windows share: GTK on an X server, and a toplevel
// holding one GL area shown at a size.

#include <gtk/gtk.h>

#include <string>

namespace area_window {

// Empty when GTK runs on an X server here (and is initialised), else why the test cannot run. A
// display that GTK cannot open fails the test.
std::string x11_missing();

struct Shown {
    GtkWidget* window = nullptr;
    GtkWidget* widget = nullptr;
    GtkGLArea* area = nullptr;
};

// A toplevel on `screen` (the default one when null) holding a GL area that draws only when
// asked, shown and waited for until it is mapped at `width` × `height`. `gl_major`.`gl_minor`,
// when set, is the version the area's context must have.
void show(Shown& shown, int width, int height, GdkScreen* screen = nullptr, int gl_major = 0,
          int gl_minor = 0);

}  // namespace area_window
