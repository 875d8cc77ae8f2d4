#pragma once
// Connections to the X display. Without XAUTHORITY set, libXau rebuilds the
// authority file name in a static buffer on every connect, so connections
// opened on several threads at once are taken one at a time.
struct xcb_connection_t;
typedef struct _XDisplay Display;

namespace kiv::ports {

xcb_connection_t* connect_x_display();
Display* open_x_display();

}  // namespace kiv::ports
