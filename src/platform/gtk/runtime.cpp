#include "platform/gtk/runtime.h"

#include "guards.h"

namespace tavlo::gtk {
namespace {

// Workers may block for long (boot waits up to 30 s for the server, a picker for the user), so
// the pool is generous; idle threads retire on their own.
constexpr int MAX_WORKERS = 16;

// Each push hands the pool a token; the task itself waits in our own queue. The pool's queue locks
// with futexes that ThreadSanitizer cannot see, while this hand-over under a std::mutex it sees.
void run_task(gpointer /*token*/, gpointer user) {
    auto* rt = static_cast<GlibRuntime*>(user);
    std::function<void()> task;
    {
        std::lock_guard guard(rt->blocking_lock);
        task = std::move(rt->blocking.front());
        rt->blocking.pop_front();
    }
    task();
}

gboolean drain(gpointer data) {
    auto* rt = static_cast<GlibRuntime*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard guard(rt->lock);
        batch.swap(rt->queue);
        rt->scheduled = false;
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
}

}  // namespace

GlibRuntime::GlibRuntime() {
    pool = g_thread_pool_new(run_task, this, MAX_WORKERS, FALSE, nullptr);
    if (pool == nullptr) fatal("failed to spawn thread");
}

GlibRuntime::~GlibRuntime() {
    // Workers still running (a boot, an open picker) are left to end with the process.
    g_thread_pool_free(pool, TRUE, FALSE);
}

void GlibRuntime::run_blocking(std::function<void()> task) {
    {
        std::lock_guard guard(blocking_lock);
        blocking.push_back(std::move(task));
    }
    if (!g_thread_pool_push(pool, GINT_TO_POINTER(1), nullptr)) fatal("failed to spawn thread");
}

void GlibRuntime::run_on_main(std::function<void()> task) {
    std::lock_guard guard(lock);
    queue.push_back(std::move(task));
    if (scheduled) return;
    scheduled = true;
    // Always a new source, also from the main thread, so a task never runs inside its caller.
    g_autoptr(GSource) source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, this, nullptr);
    g_source_attach(source, g_main_context_default());
}

bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default());
}

}  // namespace tavlo::gtk
