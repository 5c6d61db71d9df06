/*
 * Builds the metrics page afresh for each request and sends it. One sorted list of floating
 * licenses is taken from the store and shared by the license, denial and queue helpers, so their
 * series cover the same licenses in the same order. Each helper appends whole families to one
 * Exposition, followed by the registered sources and the process figures. The parts are read one
 * after the other, so figures on one page may lie a moment apart.
 */
#include "monitoring/MetricsPage.h"

#include "http/HttpConnection.h"
#include "lease/ClientRegistry.h"
#include "licenses/LicenseStore.h"
#include "monitoring/Exposition.h"
#include "monitoring/ProcessStatistics.h"
#include "monitoring/ServerMetrics.h"
#include "seats/SeatPool.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>

namespace LicenseServer {

namespace {

// Node-locked licenses are never served here: they have no seats to count.
QList<LicenseRecord> floatingLicenses(const LicenseStore &store)
{
    QList<LicenseRecord> floating;
    for (const LicenseRecord &license : store.licenses()) {
        if (!license.isNodelocked())
            floating << license;
    }
    // The hash gives its entries in no fixed order; sorting by id keeps the lines in the same
    // order from one scrape to the next.
    std::sort(floating.begin(), floating.end(),
              [](const LicenseRecord &a, const LicenseRecord &b) { return a.id() < b.id(); });
    return floating;
}

QStringList licenseLabels(const LicenseRecord &license)
{
    // Name and value alternate, as Exposition expects. The license families share this pair of
    // labels, so their series can be matched with each other in a query.
    return {QStringLiteral("license"), license.id(), QStringLiteral("product"), license.product()};
}

void licenseFamilies(Exposition &out, const QHash<QString, qint32> &inUse, const QList<LicenseRecord> &licenses)
{
    out.family("nivralic_license_seats", "gauge",
               "Seats of each floating license loaded; 0 for a license without a limit.");
    for (const LicenseRecord &license : licenses)
        out.sample(license.count(), licenseLabels(license));
    out.family("nivralic_license_unlimited", "gauge", "1 for a floating license without a limit, else 0.");
    // Tells a seat count of 0 apart from a real limit: a count of 0 gives 0 seats and 1 here, a
    // count of 5 gives 5 and 0.
    for (const LicenseRecord &license : licenses)
        out.sample(license.count() == 0 ? 1 : 0, licenseLabels(license));
    out.family("nivralic_license_seats_in_use", "gauge",
               "Seats of each floating license held by clients now; in cluster mode, by the whole cluster.");
    // A license with no entry in the hash reads as 0. Entries for ids that are not in the list get
    // no line.
    for (const LicenseRecord &license : licenses)
        out.sample(inUse.value(license.id()), licenseLabels(license));
    out.family("nivralic_license_expiry_timestamp_seconds", "gauge",
               "When each floating license with an expiration date ends: the midnight after that date, local time.");
    for (const LicenseRecord &license : licenses) {
        // The end date itself still counts in full: a license ending on the 31st gives 00:00 on
        // the 1st. One without a date gets no sample, since a 0 would read as an end in 1970.
        if (license.expirationDate().isValid())
            out.sample(static_cast<double>(QDateTime(license.expirationDate().addDays(1), QTime(0, 0)).toSecsSinceEpoch()),
                       licenseLabels(license));
    }
}

// Every loaded product and license has its series from the start, at 0, so
// that increase() sees the very first denial.
void denialFamilies(Exposition &out, const ServerMetrics &metrics, const QList<LicenseRecord> &licenses)
{
    // This is a local copy, so the zeros added below reach the page but not the counters
    // themselves.
    QHash<QPair<QString, QString>, qint64> denials = metrics.denials();
    for (const LicenseRecord &license : licenses) {
        // A reason outside this list gets a series only when the metrics already hold a count for
        // it.
        for (AcquireOutcome reason :
             {AcquireOutcome::NoLicense, AcquireOutcome::AllTaken, AcquireOutcome::ClusterUnavailable,
              AcquireOutcome::Expired, AcquireOutcome::Draining, AcquireOutcome::HeldOff}) {
            const QString name = QLatin1String(denialReasonName(reason));
            // The test keeps a real count from being overwritten by 0. It also lets licenses of
            // one product share their series: a second license of the same product adds nothing.
            if (!denials.contains({name, license.product()}))
                denials.insert({name, license.product()}, 0);
        }
    }
    out.family("nivralic_denials_total", "counter", "Acquire requests denied, by reason and product.");
    QList<QPair<QString, QString>> keys = denials.keys();
    // Pairs sort by reason first, then by product. Products that were denied but have no loaded
    // license are among the keys too.
    std::sort(keys.begin(), keys.end());
    for (const auto &key : qAsConst(keys))
        out.sample(denials.value(key), {QStringLiteral("reason"), key.first, QStringLiteral("product"), key.second});
    // Counted apart from the denials above, as one request can find several full licenses. The two
    // totals therefore need not agree.
    const auto perLicense = metrics.denialsPerLicense();
    out.family("nivralic_license_denials_total", "counter",
               "Requests denied while this floating license was full, one count for each full license asked.");
    for (const LicenseRecord &license : licenses)
        out.sample(perLicense.value(license.id()), licenseLabels(license));
}

void counterFamilies(Exposition &out, const ServerMetrics &metrics)
{
    out.single("nivralic_grants_total", "counter", "Seats granted.", metrics.grants);
    out.family("nivralic_releases_total", "counter", "Seats given back, by the way the lease ended.");
    // The index is the number of the cause, so the array has to follow the order of the
    // ReleaseCause enum. A cause that never occurred is still written, as 0.
    for (size_t i = 0; i < metrics.releases.size(); ++i) {
        const auto cause = static_cast<ReleaseCause>(i);
        out.sample(metrics.releases[i], {QStringLiteral("cause"), QLatin1String(releaseCauseName(cause))});
    }
    out.single("nivralic_heartbeats_total", "counter", "Heartbeats answered.", metrics.heartbeats);
    out.single("nivralic_leases_kept_total", "counter",
               "Resumable leases whose connection ended, their seat kept for the holder to resume.", metrics.leasesKept);
    out.single("nivralic_resumes_total", "counter", "Resumable leases taken over on a new connection here.",
               metrics.resumes);
    out.single("nivralic_seats_lingering_total", "counter",
               "Seats given back that stayed reserved for their user and host, as a LINGER rule says.",
               metrics.seatsLingering);
    out.single("nivralic_lingering_seats_taken_total", "counter",
               "Lingering seats their user and host took again.", metrics.lingeringTaken);
    out.single("nivralic_borrows_total", "counter",
               "Seats lent with a borrow certificate, and borrowed seats taken again at a start.", metrics.borrows);
    out.single("nivralic_connections_refused_total", "counter",
               "Connections closed at once because the connection ceiling was reached.", metrics.connectionsRefused);
    out.single("nivralic_reloads_total", "counter", "Loads of the license directory after a change.", metrics.reloads);
    out.single("nivralic_reload_failures_total", "counter", "Reloads that found the directory missing or unreadable.",
               metrics.reloadFailures);
}

// Every floating license has its line, empty or not.
void queueFamilies(Exposition &out, const ServerMetrics &metrics, const QHash<QString, int> &lengths,
                   const QList<LicenseRecord> &licenses)
{
    out.family("nivralic_queue_length", "gauge", "Requests waiting in line for a seat of each floating license.");
    for (const LicenseRecord &license : licenses)
        out.sample(lengths.value(license.id()), licenseLabels(license));
    // The samples of a histogram carry suffixes, so the name is kept here for sampleOf; it has to
    // stay the same as the family name below.
    const QString name = QStringLiteral("nivralic_queue_wait_seconds");
    out.family("nivralic_queue_wait_seconds", "histogram",
               "Time spent waiting in line, by how the wait ended: granted, denied (the wait ran out) or left.");
    // Each outcome is a full histogram of its own, with buckets, sum and count, told apart by the
    // outcome label.
    for (size_t exit = 0; exit < queueExitCount; ++exit) {
        const ServerMetrics::QueueWaits &waits = metrics.queueWaits[exit];
        const QString outcome = QLatin1String(queueExitName(static_cast<QueueExit>(exit)));
        // Starts again at 0 for each outcome, so that the waits of one do not run into the buckets
        // of the next.
        qint64 cumulative = 0;
        for (size_t i = 0; i < ServerMetrics::queueWaitBuckets.size(); ++i) {
            // The format wants each bucket to include the smaller ones, while upTo is added up
            // here as separate counts: 2, 3 and 1 are written as 2, 5 and 6.
            cumulative += waits.upTo[i];
            out.sampleOf(name + QLatin1String("_bucket"), cumulative,
                         {QStringLiteral("outcome"), outcome, QStringLiteral("le"),
                          QString::number(ServerMetrics::queueWaitBuckets[i])});
        }
        // The last bucket takes the total rather than the running sum, so it also holds waits
        // longer than the largest bound. It has to equal the _count sample below.
        out.sampleOf(name + QLatin1String("_bucket"), waits.count,
                     {QStringLiteral("outcome"), outcome, QStringLiteral("le"), QStringLiteral("+Inf")});
        // Waits are summed in milliseconds and exported in seconds; dividing by 1000.0 keeps the
        // fraction, so 2500 becomes 2.5.
        out.sampleOf(name + QLatin1String("_sum"), waits.milliseconds / 1000.0, {QStringLiteral("outcome"), outcome});
        out.sampleOf(name + QLatin1String("_count"), waits.count, {QStringLiteral("outcome"), outcome});
    }
}

// The standard process families, as every Prometheus client library exports them.
void processFamilies(Exposition &out, const ServerMetrics &metrics)
{
    // Read once, so that the process figures below come from the same call.
    const ProcessStatistics process = readProcessStatistics();
    out.single("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               process.cpuSeconds);
    out.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", process.residentBytes);
    out.single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", process.virtualBytes);
    out.single("process_open_fds", "gauge", "Number of open file descriptors.", process.openDescriptors);
    out.single("process_max_fds", "gauge", "Maximum number of open file descriptors.", process.maxDescriptors);
    out.single("process_threads", "gauge", "Number of OS threads in the process.", process.threads);
    // Taken from milliseconds to keep the fraction of a second, unlike
    // nivralic_start_time_seconds, which gives the same moment in whole seconds.
    out.single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
               static_cast<double>(metrics.processStart.toMSecsSinceEpoch()) / 1000.0);
}

} // namespace

// The whole page is put together in memory before anything is sent. The result and errorText are
// those of writing the response; gathering the figures has no failure path of its own.
bool respondWithMetrics(HttpConnection &connection, const MetricsSources &sources, QString &errorText)
{
    const ServerMetrics &metrics = sources.metrics;
    Exposition out;
    out.family("nivralic_build_info", "gauge", "The running daemon's version.");
    // The value is a constant 1; the information is in the version label.
    out.sample(1, {QStringLiteral("version"), sources.version});
    out.single("nivralic_start_time_seconds", "gauge", "When the process started, in seconds since the epoch.",
               static_cast<double>(metrics.processStart.toSecsSinceEpoch()));
    // Taken once and handed to three helpers, so a reload during the request cannot give them
    // different sets of licenses.
    const QList<LicenseRecord> licenses = floatingLicenses(sources.store);
    licenseFamilies(out, sources.pool.usage(), licenses);
    denialFamilies(out, metrics, licenses);
    queueFamilies(out, metrics, sources.pool.lineLengths(), licenses);
    counterFamilies(out, metrics);
    // A gauge, as it describes the last load only: it falls again when a later load leaves out
    // fewer files.
    out.single("nivralic_rejected_license_files", "gauge", "License files the last load of the directory left out.",
               sources.store.rejectedFiles().size());
    out.single("nivralic_connected_clients", "gauge", "Clients holding a seat now.", sources.registry.clients().size());
    out.single("nivralic_open_connections", "gauge", "Connections being served now.", sources.openConnections);
    out.single("nivralic_worker_threads", "gauge", "Worker threads, serving or waiting for a connection.",
               metrics.workerThreads);
    // The sources are borrowed pointers, used without a null test, so each must be set and stay
    // alive during the call. They write in the order of the vector, and their family names must
    // not repeat those of this page.
    for (const MetricsSource *source : sources.families)
        source->writeMetrics(out);
    processFamilies(out, metrics);
    // The content type names the version of the text format, which tells the scraper how to parse
    // the body.
    return connection.writeResponse(withPageHeaders(makeResponse(200, QStringLiteral("text/plain; version=0.0.4; charset=utf-8"),
                                                                 QStringLiteral("Close"), out.text())),
                                    errorText);
}

} // namespace LicenseServer
