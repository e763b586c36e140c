// Temporary until the desktop injector lands.
#include "desktop_injector/desktop_injector.h"
#include "desktop_injector/x11_error_handlers.h"

Result<std::shared_ptr<Injector>> make_desktop_injector() { return fail("desktop injector not built yet"); }
void install_x_error_handlers() {}
