/*
 * Bundles a license store, a seat pool and the lease event listeners into one object, so that a
 * test can run leases without a daemon. The constructor subscribes the log, the metrics and the
 * registry to the event hub, and lease gathers what a session is given.
 */
#pragma once

#include "lease/ClientRegistry.h"
#include "lease/LeaseEvents.h"
#include "lease/LeaseSession.h"
#include "lease/NameHasher.h"
#include "licenses/LicenseStore.h"
#include "monitoring/ServerMetrics.h"
#include "seats/HoldOffs.h"
#include "seats/SeatPool.h"
#include "server/ServerConfig.h"

#include <atomic>

// The parts a machine alone serves leases from, wired as the server wires
// them, for running lease sessions in process.
struct LocalServer {
    LocalServer()
    {
        events.subscribe(log);
        events.subscribe(metrics);
        events.subscribe(registry);
    }

    // Members are built in this order and destroyed in reverse: localSlots needs store, pool needs
    // both, and lease comes last because it is made from the others.
    LicenseServer::LicenseStore store;
    LicenseServer::LocalSlots localSlots{store};
    LicenseServer::SeatPool pool{store, localSlots};
    LicenseServer::ClientRegistry registry;
    LicenseServer::ServerMetrics metrics;
    LicenseServer::LeaseLog log{false};
    LicenseServer::LeaseEventHub events;
    LicenseServer::HoldOffs holdOffs;
    LicenseServer::NameHasher names;
    std::atomic<bool> draining{false};
    std::atomic<bool> stopping{false};
    LicenseServer::LeaseParts lease{pool, events, holdOffs, names, draining, stopping,
                                    LicenseServer::ServerConfig::defaultMaxQueueWaitSeconds,
                                    LicenseServer::ServerConfig::defaultMaxQueueLength};
};
