#pragma once

// Tells systemd (Type=notify) where the daemon stands. Does nothing when the
// daemon runs outside systemd or was built without libsystemd.
namespace ServiceManager {

void notifyReady();
void notifyReloading();
void notifyStopping();

} // namespace ServiceManager
