// Stand-in for the windowed run while the GTK layer is not built.
#include <unistd.h>

#include "app_run.h"
#include "spawn.h"

namespace tavlo {

int run_window(Shell&) {
    write_all(
        STDERR_FILENO,
        "[desktop] the window is not built yet; run the self-check with TAVLO_DESKTOP_CHECK=1\n");
    return 1;
}

}  // namespace tavlo
