/* The engine header is a C header: this file only has to compile as C. */
#include "engine/engine.h"

int engine_header_compiles_as_c(void);

int engine_header_compiles_as_c(void) {
    cef_app_t app = {0};
    cef_settings_t settings = {0};
    settings.size = sizeof settings;
    (void)app;
    return settings.size > 0 ? CEF_API_VERSION : 0;
}
