// The async runtime on GLib: a pool of worker threads and a FIFO queue run on the main loop.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

#include "platform/app.h"

namespace tavlo::gtk {

struct GlibRuntime final : Runtime {
    GlibRuntime();
    ~GlibRuntime() override;
    GlibRuntime(const GlibRuntime&) = delete;
    GlibRuntime& operator=(const GlibRuntime&) = delete;

    void run_blocking(std::function<void()> task) override;
    void run_on_main(std::function<void()> task) override;

    GThreadPool* pool = nullptr;
    std::mutex blocking_lock;
    std::deque<std::function<void()>> blocking;  // guarded by blocking_lock: one per pool push
    std::mutex lock;
    std::deque<std::function<void()>> queue;  // guarded by lock
    bool scheduled = false;                   // guarded by lock: a drain is queued on the loop
};

// Whether the caller runs on the thread that owns the default main context.
bool on_main_thread();

}  // namespace tavlo::gtk
