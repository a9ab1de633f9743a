// Announcements kept until the page listens: what goes at once, what waits, and for how long.
#include <gtest/gtest.h>

#include "window/held_events.h"

namespace tavlo {
namespace {

const std::string UPDATE = "tavlo://update";
const std::string AVAILABLE =
    R"({"status":"available","version":"0.2.0","current":"0.1.0","notes":null,"error":null})";
const std::string FAILED =
    R"({"status":"failed","version":null,"current":"0.1.0","notes":null,"error":"down"})";

HeldEvents holding_updates() {
    HeldEvents held;
    held.kinds.insert(UPDATE);
    return held;
}

TEST(HeldEvents, OtherEventsAlwaysGo) {
    HeldEvents held = holding_updates();
    EXPECT_TRUE(deliver_or_hold(held, "tavlo://menu", "\"settings\""));
    EXPECT_TRUE(deliver_or_hold(held, "tavlo://update-progress", "{}"));
    EXPECT_TRUE(held.waiting.empty());
}

TEST(HeldEvents, AnnouncementWaitsForTheListenerAndIsDeliveredOnceAsSent) {
    HeldEvents held = holding_updates();
    // The boot screen shows: it listens to the boot steps only.
    EXPECT_FALSE(listened(held, "boot-step"));
    EXPECT_FALSE(deliver_or_hold(held, UPDATE, FAILED));
    EXPECT_FALSE(deliver_or_hold(held, UPDATE, AVAILABLE));  // the later result supersedes
    // The Studio's document: it subscribes while it loads and gets the kept text, unchanged.
    page_changed(held);
    EXPECT_FALSE(listened(held, "tavlo://menu"));
    EXPECT_EQ(listened(held, UPDATE), AVAILABLE);
    EXPECT_FALSE(listened(held, UPDATE)) << "delivered once";
    // While it listens, announcements go at once.
    EXPECT_TRUE(deliver_or_hold(held, UPDATE, FAILED));
    EXPECT_TRUE(held.waiting.empty());
}

TEST(HeldEvents, NewDocumentListensToNothingUntilItSubscribes) {
    HeldEvents held = holding_updates();
    EXPECT_FALSE(listened(held, UPDATE));
    EXPECT_TRUE(deliver_or_hold(held, UPDATE, AVAILABLE));
    // A reload, or the content process ended: the new document has no listener yet.
    page_changed(held);
    EXPECT_FALSE(deliver_or_hold(held, UPDATE, FAILED));
    page_changed(held);  // and the next one neither; the kept text stays
    EXPECT_EQ(listened(held, UPDATE), FAILED);
}

}  // namespace
}  // namespace tavlo
