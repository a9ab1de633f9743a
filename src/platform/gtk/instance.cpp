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
    GSocketClient* client = g_socket_client_new();
    GSocketAddress* address = g_unix_socket_address_new(path.c_str());
    GSocketConnection* connection =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
    bool told = false;
    if (connection != nullptr) {
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
        told = g_output_stream_write_all(out, "launch\n", 7, nullptr, nullptr, nullptr);
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_object_unref(connection);
    }
    g_object_unref(address);
    g_object_unref(client);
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
    if (service != nullptr) {
        g_socket_service_stop(service);
        g_object_unref(service);
        unlink(socket_path(*this).c_str());
    }
    if (lock_fd >= 0) close(lock_fd);
}

Claim claim_instance(InstanceGuard& guard) {
    guard.dir = std::string(g_get_user_runtime_dir()) + "/tavlo";
    if (g_mkdir_with_parents(guard.dir.c_str(), 0700) != 0) return Claim::Primary;
    chmod(guard.dir.c_str(), 0700);
    std::string lock = guard.dir + "/instance.lock";
    guard.lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Without a usable lock file there is nothing to coordinate through: run as the primary.
    if (guard.lock_fd < 0) return Claim::Primary;
    if (flock(guard.lock_fd, LOCK_EX | LOCK_NB) == 0) return Claim::Primary;
    close(guard.lock_fd);
    guard.lock_fd = -1;
    // The primary may still be starting: give it a few seconds to listen.
    for (int i = 0; i < 60; ++i) {
        if (tell_primary(socket_path(guard))) return Claim::HandedOver;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Claim::NoAnswer;
}

bool listen_for_launches(InstanceGuard& guard, std::function<void()> on_launch) {
    if (guard.lock_fd < 0) return false;
    guard.on_launch = std::move(on_launch);
    std::string path = socket_path(guard);
    unlink(path.c_str());  // left by an instance that died; we hold the lock now
    guard.service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(path.c_str());
    bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(guard.service), address,
                                            G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                            nullptr, nullptr, nullptr);
    g_object_unref(address);
    if (!ok) return false;
    g_signal_connect(guard.service, "incoming", G_CALLBACK(on_incoming), &guard);
    g_socket_service_start(guard.service);
    return true;
}

}  // namespace tavlo::gtk
