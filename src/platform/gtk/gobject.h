// Owned GObject references where g_autoptr cannot go: members and containers (g_autoptr is for
// local variables only).
#pragma once

#include <glib-object.h>

#include <memory>

namespace tavlo::gtk {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// Holds one reference; adopt a new object's reference, or take one with g_object_ref.
template <class T>
using ObjectRef = std::unique_ptr<T, ObjectUnref>;

}  // namespace tavlo::gtk
