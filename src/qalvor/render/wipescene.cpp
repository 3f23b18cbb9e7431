// qalvor.render.wipescene: `WipeScene`, the scene-wipe command.
#include "module.hpp"
#include "pyclass.hpp"

QALVOR_MODULE(m) { qalvor::flag_command(m, "WipeScene", "wipescene", "clear", "Clears the engine's whole scene; sent when made."); }
