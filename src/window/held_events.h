// Announcements a page must not miss because it was not listening yet. The last one of each held
// kind waits, as the exact text it was sent with, until the page now shown subscribes to that
// event (the Studio does so while it loads; the boot screen never does). UI thread only.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

namespace tavlo {

struct HeldEvents {
    std::set<std::string> kinds;                 // the events held while no page listens
    std::set<std::string> listening;             // what the page now shown subscribed to
    std::map<std::string, std::string> waiting;  // held kind -> the latest payload text unheard
};

// A new document (or none, after the content process ended): it listens to nothing yet.
void page_changed(HeldEvents& held);
// Whether event goes to the page now. A held kind the page does not listen to is kept instead,
// replacing the one kept before (a later result supersedes it); other events always go.
bool deliver_or_hold(HeldEvents& held, const std::string& event, const std::string& text);
// The page subscribed to event: the payload text kept for it, to deliver now (once).
std::optional<std::string> listened(HeldEvents& held, const std::string& event);

}  // namespace tavlo
