// Where the client finds the daemon's sockets. Each path is the value of its
// environment variable when that is non-empty (used unchanged, so a relative
// path stays relative to the working directory), else the runtime directory
// joined with the socket's file name.
#pragma once

#include <string>

namespace hux::cmd {

// The variable's value when non-empty, else getRunDir() joined with file.
std::string getSocketPathFromEnv(const char* env_name, const char* file_name);

std::string getSocketPath();        // HUX_SOCKET, "huxd.sock": the control API
std::string getHealthSocketPath();  // HUX_HEALTH_SOCKET, "huxd-health.sock"
std::string getNotifySocketPath();  // HUX_NOTIFY_SOCKET, "huxd-notify.sock" (datagrams)
std::string getCISocketPath();      // HUX_CI_SOCKET, "huxd-ci.sock"

}  // namespace hux::cmd
