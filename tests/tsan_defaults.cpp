// ThreadSanitizer's default options for the programs of a TAVLO_TSAN build: the suppressions for
// third-party code, and a report fails the program as any other test failure does. TSAN_OPTIONS
// still overrides each of them.
//
// report_mutex_bugs=0: GLib's own mutexes (its once and type-registration locks) are taken inside
// GLib, whose calls are ignored (tsan.supp), and released through a tail call that is credited to
// the library that asked (GTK, GDK, Pango, ...), so every release looks like one of an unlocked
// mutex. Races and lock-order inversions are still reported; our own locks are all held by scope
// guards, which cannot unlock twice.
extern "C" const char* __tsan_default_options() {
    return "suppressions=" TAVLO_TSAN_SUPPRESSIONS
           " halt_on_error=1 second_deadlock_stack=1 report_mutex_bugs=0";
}
