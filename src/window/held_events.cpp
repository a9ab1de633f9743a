/*
 * Holds back the latest text of each held event kind until the shown page subscribes.
 * deliver_or_hold keeps it while nobody listens, listened hands it over once, and page_changed
 * forgets subscriptions.
 */
#include "window/held_events.h"

namespace tavlo {

void page_changed(HeldEvents& held) {
    held.listening.clear();
}

bool deliver_or_hold(HeldEvents& held, const std::string& event, const std::string& text) {
    if (held.kinds.count(event) == 0 || held.listening.count(event) != 0) return true;
    held.waiting[event] = text;
    return false;
}

std::optional<std::string> listened(HeldEvents& held, const std::string& event) {
    held.listening.insert(event);
    auto kept = held.waiting.find(event);
    if (kept == held.waiting.end()) return std::nullopt;
    std::string text = std::move(kept->second);
    held.waiting.erase(kept);
    return text;
}

}  // namespace tavlo
