/*
 * Lets a client whose connection was lost take its seat again with a token. m_leases holds, by
 * lease id, leases that are running, with a pointer to their session's Revocation, or parked, with
 * the grant, a Revocation of their own and a deadline. admit() enters a lease, park() keeps its
 * seat when the session ends, and resume() takes that seat here or moves a cluster seat over from
 * another node. The sweep gives back what nobody resumed, while stop() and restore() carry parked
 * seats over a restart. m_mutex guards both maps, and seats are released to the pool outside it.
 */
#include "lease/ResumableLeases.h"

#include "base/Logging.h"
#include "base/SteadyClock.h"
#include "licenses/LicenseStore.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>

#include <chrono>

namespace LicenseServer {

namespace {

constexpr int sweepIntervalMs = 200;
// How long a resume waits for the lease it takes over to let its seat go.
constexpr auto takeOverWait = std::chrono::seconds(3);
// Ends remembered to explain a late token: at most this many, pruned to this age.
constexpr int endsRemembered = 20000;
constexpr qint64 endsKeptMs = 3600 * 1000;
// A state file lists at most this many seats; anything longer is not ours.
constexpr int maxSavedSeats = 1000000;

// A seat of this server alone is named by a random claim; a cluster seat by
// the value its key holds, which names a fresh claim too.
QByteArray claimOf(const SeatGrant &grant)
{
    if (grant.claim.isHeld())
        return grant.claim.value;
    // Two 64-bit numbers make 16 bytes, so the claim is 32 hex digits. Each call gives a new one,
    // which is what makes an earlier token of the same lease stale.
    const quint64 random[2] = {QRandomGenerator::system()->generate64(), QRandomGenerator::system()->generate64()};
    return QByteArray(reinterpret_cast<const char *>(random), sizeof random).toHex();
}

bool isParkable(LeaseEnd end)
{
    switch (end) {
    case LeaseEnd::HeartbeatTimedOut:
    case LeaseEnd::ConnectionClosed:
    case LeaseEnd::WriteFailed:
    case LeaseEnd::ServerStopping:
    // takeParked() causes this end itself: the session it interrupts must park its seat for the
    // waiting resume to find it.
    case LeaseEnd::Resumed:
        return true;
    default:
        return false;
    }
}

const QString notValid = QStringLiteral("The resume token is not valid.");
const QString usedAlready = QStringLiteral("The resume token was used already.");
const QString notHeld = QStringLiteral("The seat of the resume token is not held here.");
const QString givenBack = QStringLiteral("The seat of the resume token was given back.");

// restore() reads these same keys, so both must change together. Serial and deadline are left out,
// because a restored seat gets new ones.
QJsonObject savedSeat(const LeaseGranted &granted, const QByteArray &claim)
{
    const Holder &holder = granted.holder;
    return {{QStringLiteral("license"), granted.license.id()}, {QStringLiteral("lease"), holder.leaseId},
            {QStringLiteral("claim"), QString::fromUtf8(claim)}, {QStringLiteral("product"), granted.product},
            {QStringLiteral("version"), granted.version},       {QStringLiteral("user"), holder.user},
            {QStringLiteral("host"), holder.host},              {QStringLiteral("address"), holder.address},
            {QStringLiteral("port"), holder.port},              {QStringLiteral("certificate"), holder.certificate}};
}

} // namespace

ResumableLeases::ResumableLeases(SeatPool &pool, LicenseStore &store, LeaseEvents &events, ResumeTokens &tokens,
                                 int windowSeconds)
    : m_pool(pool), m_store(store), m_events(events), m_tokens(tokens), m_windowMs(windowSeconds * qint64(1000)),
      m_sweeper(std::make_unique<BackgroundLoop>(sweepIntervalMs, [this] { sweep(); }))
{
}

ResumableLeases::~ResumableLeases()
{
    m_sweeper.reset();
}

// Fills in the running side of lease and issues the token for it. The entry is not in m_leases
// yet: the caller puts it there under the lock.
QString ResumableLeases::startRunning(const SeatGrant &grant, const Holder &holder, Revocation &revocation,
                                      Lease &lease) const
{
    lease.claim = claimOf(grant);
    lease.running = &revocation;
    return m_tokens.issue({grant.license.id(), grant.claim.key, lease.claim, holder.leaseId, holder.user, holder.host,
                           QDateTime::currentMSecsSinceEpoch()});
}

QString ResumableLeases::admit(const SeatGrant &grant, const Holder &holder, Revocation &revocation)
{
    Lease lease;
    const QString token = startRunning(grant, holder, revocation, lease);
    // Without a token nothing is entered, so a later park() finds no running lease and leaves the
    // seat to its caller.
    if (token.isEmpty())
        return token;
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_leases[holder.leaseId] = std::move(lease);
    return token;
}

bool ResumableLeases::park(const SeatGrant &grant, const LeaseGranted &granted, LeaseEnd end)
{
    const QString &leaseId = granted.holder.leaseId;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        if (!isParkable(end) || !isRunning(leaseId, granted.revocation))
            return false;
    }
    // Only this lease's own thread parks or forgets it: it is still there.
    auto revocation = std::make_unique<Revocation>();
    if (!m_pool.rebind(grant, *revocation))
        return false; // its slot was taken back meanwhile
    const std::lock_guard<std::mutex> locker(m_mutex);
    Lease &lease = m_leases[leaseId];
    // This Revocation belongs to the session, which is ending, so the pointer must not outlive it
    // here.
    lease.running = nullptr;
    lease.grant = grant;
    lease.granted = granted;
    lease.granted.revocation = revocation.get();
    lease.end = end;
    // Steady time, so a change of the wall clock does not move the deadline: a window of 30 s
    // parked at 100000 ends at 130000.
    lease.untilMs = steadyNowMs() + m_windowMs;
    lease.revocation = std::move(revocation);
    // Told under the lock: a resume cannot take the seat before the
    // registry points removals at the revocation kept here.
    m_events.parked({grant.serial, granted.holder, grant.license, lease.revocation.get(), windowSeconds()});
    // Wakes a resume that waits in takeParked() for this seat.
    m_parkedChanged.notify_all();
    return true;
}

void ResumableLeases::forget(const QString &leaseId, const Revocation *revocation)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    // A session whose seat was already taken over must not erase the newer lease that runs under
    // the same id.
    if (isRunning(leaseId, revocation)) {
        m_leases.erase(leaseId);
        rememberEnd(leaseId, Ending::Released);
    }
    // A resume waiting for this lease then sees it gone and is refused at once, instead of waiting
    // its time out.
    m_parkedChanged.notify_all();
}

// A later resumption elsewhere may have put a newer lease under the id.
bool ResumableLeases::isRunning(const QString &leaseId, const Revocation *revocation) const
{
    const auto lease = m_leases.find(leaseId);
    // The pointer tells which session owns the entry: a parked lease has none, and a resumed one
    // has that of its new session.
    return lease != m_leases.end() && lease->second.running == revocation;
}

ResumableLeases::Resumption ResumableLeases::resume(const QString &token, const SeatRequest &asked,
                                                    Revocation &revocation, bool draining)
{
    ResumeClaim claim;
    if (!m_tokens.read(token, claim))
        return refusal(notValid);
    // The token alone is not enough: both names must equal those of the asking client exactly.
    if (claim.user != asked.holder.user || claim.host != asked.holder.host)
        return refusal(QStringLiteral("The resume token was issued to another user or host."));
    // An unknown id yields a default record, so comparing the ids below is the test for a license
    // that is gone.
    const LicenseRecord license = m_store.licenses().value(claim.licenseId);
    if (license.id() != claim.licenseId) {
        // Withdrawn by a reload: its kept seat goes back, it serves no one.
        giveBackKept(claim);
        return refusal(givenBack);
    }
    if (!license.matches(asked.product, asked.version))
        return refusal(QStringLiteral("The resume token was issued for another product or version."));
    SeatRequest request = asked;
    request.holder.leaseId = claim.leaseId; // the same lease, on a new connection
    Lease lease;
    bool claimedHere = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto known = m_leases.find(claim.leaseId);
        // Each resumption replaces the claim, so a token fits only the latest one. If a local
        // lease was admitted with claim A and resumed with claim B, the token for A finds the id
        // with another claim and is refused as used.
        claimedHere = known != m_leases.end() && known->second.claim == claim.claim;
        // A cluster seat's claim may have moved on through other nodes since
        // this node held it: etcd decides below.
        if (known != m_leases.end() && !claimedHere && claim.seat.isEmpty())
            return refusal(usedAlready);
        if (claimedHere && !takeParked(claim.leaseId, claim.claim, lock, lease))
            return refusal(notHeld);
        if (known == m_leases.end() && claim.seat.isEmpty())
            return refusal(refusalOf(claim.leaseId));
    }
    // This comes before the draining check: a seat already held here may be resumed while
    // draining, and only one from another node counts as new.
    if (claimedHere)
        return resumeHere(std::move(lease), request, revocation);
    if (draining) {
        Resumption refused;
        refused.acquisition.outcome = AcquireOutcome::Draining;
        return refused;
    }
    return moveHere(claim, request, revocation);
}

// Called with the lock held and the lease in m_leases, as the first lookup is not checked. On
// success the lease is moved out of the map, so of two resumes with one token only one gets it.
bool ResumableLeases::takeParked(const QString &leaseId, const QByteArray &claim, std::unique_lock<std::mutex> &lock,
                                 Lease &taken)
{
    auto lease = m_leases.find(leaseId);
    // Still running here: its connection may be gone without a word yet.
    if (!lease->second.isParked())
        lease->second.running->revoke(LeaseEnd::Resumed);
    // The wait lets go of the lock, so the map may change and the lease is looked up afresh each
    // time. An already parked lease passes at once; a session that has not parked or forgotten its
    // lease within three seconds leads to a refusal below.
    m_parkedChanged.wait_for(lock, takeOverWait, [&] {
        lease = m_leases.find(leaseId);
        return lease == m_leases.end() || lease->second.isParked();
    });
    // A kept seat taken back (an administrator's removal) is not resumed,
    // even before the sweep gives it back.
    if (lease == m_leases.end() || !lease->second.isParked() || lease->second.claim != claim
        || lease->second.revocation->isRevoked())
        return false;
    // Out of the map, the seat is out of the sweep's reach too, and the caller must give it back
    // or enter it again.
    taken = std::move(lease->second);
    m_leases.erase(lease);
    return true;
}

ResumableLeases::Resumption ResumableLeases::resumeHere(Lease lease, const SeatRequest &request,
                                                        Revocation &revocation)
{
    // Worked on as a copy, while lease.grant stays as it was parked for giveBack() on the failing
    // paths.
    SeatGrant grant = lease.grant;
    // The seat is bound to the new session before its claim is renewed. When the pool no longer
    // has it, it is told as ended for the reason it was revoked, or else as a lost cluster lease.
    if (!m_pool.rebind(grant, revocation)) {
        giveBack(lease, lease.revocation->isRevoked() ? lease.revocation->why() : LeaseEnd::ClusterLeaseLost);
        return refusal(notHeld);
    }
    switch (m_pool.renewClaim(grant, request, revocation)) {
    case SlotSource::Take::Taken:
        break;
    case SlotSource::Take::Unavailable: {
        // Kept for a later try: the seat is still this server's.
        m_pool.rebind(grant, *lease.revocation);
        Resumption unavailable;
        unavailable.acquisition.outcome = AcquireOutcome::ClusterUnavailable;
        const std::lock_guard<std::mutex> locker(m_mutex);
        // The claim and the deadline are unchanged, so the same token works again until the
        // original window ends; a failed try does not extend it.
        m_leases[request.holder.leaseId] = std::move(lease);
        return unavailable;
    }
    case SlotSource::Take::Full:
    case SlotSource::Take::Refused:
        // Its claim moved to another node meanwhile.
        giveBack(lease, LeaseEnd::ResumedElsewhere);
        return refusal(usedAlready);
    }
    Lease running;
    Resumption resumed;
    resumed.acquisition.outcome = AcquireOutcome::Granted;
    resumed.acquisition.grant = grant;
    // The new token carries the claim of this new entry, and the client needs it for the next
    // resumption.
    resumed.token = startRunning(grant, request.holder, revocation, running);
    // Serial, product and version go on from the first grant, even if this request named another
    // product the license serves. Only the holder and the Revocation change.
    resumed.granted = lease.granted;
    resumed.granted.holder = request.holder;
    resumed.granted.revocation = &revocation;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        // Until here the id was missing from the map, because takeParked() removed it; from now on
        // the new session can park or forget it.
        m_leases[request.holder.leaseId] = std::move(running);
    }
    // Both holders are told, the former with its old address and port. The kept Revocation dies
    // with lease on return, so removals must reach the new one first.
    m_events.resumed({grant.serial, lease.granted.holder, request.holder, grant.license, &revocation, false});
    return resumed;
}

ResumableLeases::Resumption ResumableLeases::moveHere(const ResumeClaim &claim, const SeatRequest &request,
                                                      Revocation &revocation)
{
    // Looked up again, since a reload may have withdrawn the license after resume() checked it.
    const LicenseRecord license = m_store.licenses().value(claim.licenseId);
    if (license.id() != claim.licenseId)
        return refusal(notHeld);
    Resumption moved;
    moved.acquisition = m_pool.takeOver(license, claim.seat, claim.claim, request, revocation);
    // Passed on as it is and not as a refusal: nothing was decided about the token, so the client
    // is not told that it is spent.
    if (moved.acquisition.outcome == AcquireOutcome::ClusterUnavailable)
        return moved;
    if (moved.acquisition.outcome != AcquireOutcome::Granted)
        return refusal(QStringLiteral("The seat of the resume token is no longer held, or the token was used "
                                      "already."));
    const SeatGrant &grant = moved.acquisition.grant;
    Lease running;
    moved.token = startRunning(grant, request.holder, revocation, running);
    // Product and version come from the request here, since this node has no record of the first
    // grant to carry on as resumeHere() does.
    moved.granted = {grant.serial, request.holder, clipped(request.product), clipped(request.version), license,
                     &revocation};
    // What this node kept of an older claim of the seat is superseded.
    Lease superseded;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        // Makes an empty entry when the id is new here. An entry still running is simply replaced:
        // its session's later park() or forget() no longer matches in isRunning().
        Lease &kept = m_leases[request.holder.leaseId];
        if (kept.isParked())
            superseded = std::move(kept);
        kept = std::move(running);
    }
    // Given back after the lock is let go, and under its own old grant, so the seat just taken
    // over is not touched.
    if (superseded.isParked())
        giveBack(superseded, LeaseEnd::ResumedElsewhere);
    // The serial is new to this node, so the grant is told before the resumption. That one names
    // an empty former holder, who was served elsewhere.
    m_events.granted(moved.granted);
    m_events.resumed({grant.serial, Holder(), request.holder, license, &revocation, true});
    return moved;
}

ResumableLeases::Resumption ResumableLeases::refusal(const QString &text) const
{
    Resumption refused;
    refused.acquisition.outcome = AcquireOutcome::ResumeRefused;
    refused.text = text;
    return refused;
}

// Called with m_mutex held. An id without a remembered end, perhaps because it was pruned, gets
// the general answer that the seat is not held here.
QString ResumableLeases::refusalOf(const QString &leaseId) const
{
    const auto ended = m_ended.constFind(leaseId);
    if (ended == m_ended.cend())
        return notHeld;
    switch (ended->first) {
    case Ending::Expired:
        return QStringLiteral("The resume token expired: its seat waited %1 s for its holder and went back.")
            .arg(windowSeconds());
    case Ending::Resumed:
        return usedAlready;
    case Ending::Released:
        break;
    }
    return givenBack;
}

void ResumableLeases::giveBackKept(const ResumeClaim &claim)
{
    Lease kept;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        const auto lease = m_leases.find(claim.leaseId);
        // The claim must match too: an old token must not give back a seat that was resumed since
        // and parked again under a newer claim. A running lease is left to its session.
        if (lease == m_leases.end() || !lease->second.isParked() || lease->second.claim != claim.claim)
            return;
        kept = std::move(lease->second);
        m_leases.erase(lease);
        rememberEnd(claim.leaseId, Ending::Released);
    }
    giveBack(kept, kept.end);
}

// Called without m_mutex, with a lease already out of the map, so nobody else can resume it or
// release it a second time.
void ResumableLeases::giveBack(Lease &lease, LeaseEnd end)
{
    const bool loaded = m_pool.release(lease.grant);
    m_events.released(
        {lease.grant.serial, lease.granted.holder, lease.grant.license, end, releaseCauseOf(end, !loaded)});
}

// Seats whose window ran out, or that were taken back meanwhile, go back.
void ResumableLeases::sweep()
{
    std::vector<std::pair<Lease, LeaseEnd>> due;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        const qint64 now = steadyNowMs();
        for (auto lease = m_leases.begin(); lease != m_leases.end();) {
            Lease &kept = lease->second;
            const bool revoked = kept.isParked() && kept.revocation->isRevoked();
            // Running leases are passed over however old they are. A kept seat is due once now
            // reaches untilMs: with a deadline of 130000 and a sweep every 200 ms, it goes back
            // shortly after that.
            if (!kept.isParked() || (!revoked && kept.untilMs > now)) {
                ++lease;
                continue;
            }
            // A seat taken back tells why; one that ran out tells the end it was parked with, such
            // as ConnectionClosed.
            const LeaseEnd end = revoked ? kept.revocation->why() : kept.end;
            // Chooses what refusalOf() will answer a late token. Done before the erase below,
            // which destroys the key passed here.
            rememberEnd(lease->first, !revoked                             ? Ending::Expired
                                          : end == LeaseEnd::ResumedElsewhere ? Ending::Resumed
                                                                              : Ending::Released);
            due.emplace_back(std::move(kept), end);
            lease = m_leases.erase(lease);
        }
    }
    for (auto &lease : due)
        giveBack(lease.first, lease.second);
}

// Called with m_mutex held, which guards m_ended as well.
void ResumableLeases::rememberEnd(const QString &leaseId, Ending ending)
{
    const qint64 now = steadyNowMs();
    // Pruned only when full, so an end may be remembered for longer than an hour. If 20000 ends
    // all came within the last hour, all are dropped, and their late tokens get the less exact
    // answer.
    if (m_ended.size() >= endsRemembered) {
        for (auto ended = m_ended.begin(); ended != m_ended.end();)
            ended = now - ended->second > endsKeptMs ? m_ended.erase(ended) : std::next(ended);
        if (m_ended.size() >= endsRemembered)
            m_ended.clear();
    }
    m_ended.insert(leaseId, {ending, now});
}

void ResumableLeases::stop(const QString &stateFile)
{
    // No sweep may give a seat back while the parked ones are collected for saving.
    stopSweeping();
    std::vector<Lease> kept;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        for (auto &lease : m_leases) {
            // Only parked seats are saved. Sessions must have ended and parked before this call,
            // as a lease still running is dropped by the clear() below and can no longer be
            // parked.
            if (lease.second.isParked())
                kept.push_back(std::move(lease.second));
        }
        m_leases.clear();
    }
    QJsonArray saved;
    for (Lease &lease : kept) {
        saved.append(savedSeat(lease.granted, lease.claim));
        // The seat goes back to the pool whether or not the file can be written; only the chance
        // to resume it depends on the file.
        giveBack(lease, LeaseEnd::ServerStopping);
    }
    if (stateFile.isEmpty() || saved.isEmpty())
        return;
    // QSaveFile puts the file in place only at commit(), so a failed write leaves no half-written
    // list. The permissions are narrowed before the names and claims are written.
    QSaveFile file(stateFile);
    if (file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(QJsonDocument(saved).toJson(QJsonDocument::Compact)) >= 0 && file.commit()) {
        logInfoPlain(QStringLiteral("Saved %1 resumable seats for their holders to resume after the next start (%2)")
                         .arg(saved.size())
                         .arg(stateFile));
        return;
    }
    qWarning().noquote() << QStringLiteral("Cannot save the resumable seats to %1: %2; their holders ask anew")
                                .arg(stateFile, file.errorString());
}

void ResumableLeases::restore(const QString &stateFile)
{
    QFile file(stateFile);
    if (stateFile.isEmpty() || !file.exists())
        return;
    // Reads at most 64 MiB. A file that cannot be opened gives an empty text, and one cut off at
    // the limit is no valid JSON: both give an empty array, and nothing is restored.
    const QByteArray text = file.open(QIODevice::ReadOnly) ? file.read(64 * 1024 * 1024) : QByteArray();
    file.close();
    // Read once: a later start must not hand the same seats out again.
    QFile::remove(stateFile);
    const QJsonArray saved = QJsonDocument::fromJson(text).array();
    const QHash<QString, LicenseRecord> licenses = m_store.licenses();
    int restored = 0;
    for (int i = 0; i < saved.size() && i < maxSavedSeats; ++i) {
        const QJsonObject seat = saved.at(i).toObject();
        const auto field = [&seat](const char *key) { return seat.value(QLatin1String(key)).toString(); };
        const LicenseRecord license = licenses.value(field("license"));
        const Holder holder{field("address"), static_cast<quint16>(seat.value(QLatin1String("port")).toInt()),
                            field("user"),    field("host"),
                            field("lease"),   field("certificate")};
        const QByteArray claim = field("claim").toUtf8();
        // An id no longer among the licenses gave a default record, so its seat is skipped here,
        // as are entries without a lease id or claim.
        if (license.id().isEmpty() || holder.leaseId.isEmpty() || claim.isEmpty())
            continue;
        auto revocation = std::make_unique<Revocation>();
        // The old grant was released at the stop, so the pool is asked for the seat again; a seat
        // it does not grant is left out, and its token is refused later.
        const Acquisition adopted =
            m_pool.adopt(license, {field("product"), field("version"), holder}, *revocation);
        if (adopted.outcome != AcquireOutcome::Granted)
            continue;
        Lease lease;
        // The saved claim is kept and no new one made, so that the token its holder got before the
        // stop still fits in resume().
        lease.claim = claim;
        lease.grant = adopted.grant;
        lease.granted = {adopted.grant.serial, holder, field("product"), field("version"), license, revocation.get()};
        // Told as the end if nobody resumes the seat in time.
        lease.end = LeaseEnd::ServerStopping;
        // The window starts anew: the time the server was down does not count against the holder.
        lease.untilMs = steadyNowMs() + m_windowMs;
        lease.revocation = std::move(revocation);
        // Told before the parking, as this serial has not been announced in this process yet.
        m_events.granted(lease.granted);
        const std::lock_guard<std::mutex> locker(m_mutex);
        // Told under the lock, as in park(), and before the move below empties lease.revocation.
        m_events.parked({adopted.grant.serial, holder, license, lease.revocation.get(), windowSeconds()});
        m_leases[holder.leaseId] = std::move(lease);
        ++restored;
    }
    logInfoPlain(QStringLiteral("Keeping %1 of the %2 seats out at the last stop for their holders to resume, for %3 s")
                     .arg(restored)
                     .arg(saved.size())
                     .arg(windowSeconds()));
}

} // namespace LicenseServer
