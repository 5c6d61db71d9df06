#pragma once

#include "ClientRegistry.h"
#include "LeaseEvents.h"
#include "LicenseStore.h"
#include "SeatPool.h"
#include "ServerContext.h"
#include "ServerMetrics.h"

// The parts a machine alone serves leases from, wired as the server wires
// them, for running lease sessions in process.
struct LocalServer {
    LocalServer() : context(store, pool, events, registry, metrics, LicenseServer::ServerInfo())
    {
        events.subscribe(log);
        events.subscribe(metrics);
        events.subscribe(registry);
    }

    LicenseServer::LicenseStore store;
    LicenseServer::LocalSlots localSlots{store};
    LicenseServer::SeatPool pool{store, localSlots};
    LicenseServer::ClientRegistry registry;
    LicenseServer::ServerMetrics metrics;
    LicenseServer::LeaseLog log{false};
    LicenseServer::LeaseEventHub events;
    LicenseServer::ServerContext context;
};
