#include "platform/gtk/instance.h"

#include <fcntl.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tavlo::gtk {
namespace {

std::string socket_path(const InstanceGuard& guard) {
    return guard.dir + "/instance.sock";
}

bool tell_primary(const std::string& path) {
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path.c_str());
    g_autoptr(GSocketConnection) connection =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
    if (connection == nullptr) return false;
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    const bool told = g_output_stream_write_all(out, "launch\n", 7, nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return told;
}

gboolean on_incoming(GSocketService* /*service*/, GSocketConnection* /*connection*/,
                     GObject* /*source*/, gpointer data) {
    auto* guard = static_cast<InstanceGuard*>(data);
    if (guard->on_launch) guard->on_launch();
    return FALSE;  // the connection closes; the launch carries nothing else
}

}  // namespace

InstanceGuard::~InstanceGuard() {
    // The socket goes before the lock (a member, released after this), so a launch that takes the
    // lock never finds a socket of ours.
    if (service) {
        g_socket_service_stop(service.get());
        unlink(socket_path(*this).c_str());
    }
}

Claim claim_instance(InstanceGuard& guard) {
    guard.dir = std::string(g_get_user_runtime_dir()) + "/tavlo";
    if (g_mkdir_with_parents(guard.dir.c_str(), 0700) != 0) return Claim::Primary;
    chmod(guard.dir.c_str(), 0700);
    std::string lock = guard.dir + "/instance.lock";
    guard.lock.reset(open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // Without a usable lock file there is nothing to coordinate through: run as the primary.
    if (!guard.lock) return Claim::Primary;
    if (flock(guard.lock.get(), LOCK_EX | LOCK_NB) == 0) return Claim::Primary;
    guard.lock.reset();
    // The primary may still be starting: give it a few seconds to listen.
    for (int i = 0; i < 60; ++i) {
        if (tell_primary(socket_path(guard))) return Claim::HandedOver;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Claim::NoAnswer;
}

bool listen_for_launches(InstanceGuard& guard, std::function<void()> on_launch) {
    if (!guard.lock) return false;
    guard.on_launch = std::move(on_launch);
    std::string path = socket_path(guard);
    unlink(path.c_str());  // left by an instance that died; we hold the lock now
    guard.service.reset(g_socket_service_new());
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path.c_str());
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(guard.service.get()), address,
                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                       nullptr, nullptr)) {
        return false;
    }
    g_signal_connect(guard.service.get(), "incoming", G_CALLBACK(on_incoming), &guard);
    g_socket_service_start(guard.service.get());
    return true;
}

}  // namespace tavlo::gtk
