// The windowed run: the window shell's event loop around the main window. Implemented by the GTK
// layer; returns the process exit code when the loop ends.
#pragma once

namespace tavlo {

struct Shell;

int run_window(Shell& shell);

}  // namespace tavlo
