/*
 * Passes each state to systemd through notify, which has an empty effect without
 * NIVRA_HAVE_SYSTEMD.
 */
#include "ServiceManager.h"

#ifdef NIVRA_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace ServiceManager {

namespace {

void notify(const char *state)
{
#ifdef NIVRA_HAVE_SYSTEMD
    // 0 keeps NOTIFY_SOCKET in the environment, so later states get through too.
    sd_notify(0, state);
#else
    (void)state;
#endif
}

} // namespace

void notifyReady()
{
    notify("READY=1");
}

void notifyReloading()
{
    notify("RELOADING=1");
}

void notifyStopping()
{
    notify("STOPPING=1");
}

} // namespace ServiceManager
