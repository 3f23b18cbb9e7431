// qalvor.render.shutwindow: `ShutWindow`, the window-close command.
#include "module.hpp"
#include "pyclass.hpp"

QALVOR_MODULE(m) { qalvor::flag_command(m, "ShutWindow", "shutwindow", "close", "Closes the engine's window; sent when made."); }
