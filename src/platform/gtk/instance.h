// The single-instance guard's fallback for sessions without a reachable session bus, where
// GtkApplication would make every launch the primary: a per-user lock file and a socket beside it.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "platform/gtk/gobject.h"
#include "spawn.h"

namespace tavlo::gtk {

enum class Claim { Primary, HandedOver, NoAnswer };

struct InstanceGuard {
    InstanceGuard() = default;
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;
    ~InstanceGuard();

    std::string dir;  // the per-user folder holding the lock and the socket
    UniqueFd lock;    // the lock file, held while this instance is the primary
    ObjectRef<GSocketService> service;
    std::function<void()> on_launch;
};

// Takes the per-user lock; when another instance holds it, tells that instance about this launch
// (NoAnswer when it does not listen within a few seconds).
Claim claim_instance(InstanceGuard& guard);
// As the primary: runs on_launch on the UI thread for every later launch.
bool listen_for_launches(InstanceGuard& guard, std::function<void()> on_launch);

}  // namespace tavlo::gtk
