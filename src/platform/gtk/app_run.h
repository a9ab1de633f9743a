// The windowed run: the application assembled from the platform's services and the shell's hooks
// in a fixed order, then GLib's main loop. No GTK header is included from here, so the programs'
// entry points stay free of it.
#pragma once

namespace tavlo::gtk {

struct App;

// Adjusts the assembled application just before its loop runs (the test program's hooks).
using Prepare = void (*)(App& app);

// The windowed run of the whole process: the shell's state (kept to the end of the process), the
// event loop, then no server left behind. Returns the process exit code.
int run_windowed(Prepare prepare = nullptr);

}  // namespace tavlo::gtk
