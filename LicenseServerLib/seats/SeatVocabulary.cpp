/*
 * Gives the outcomes of a lease and of a wait in line their fixed words, and maps the way a lease
 * ended to the cause its seat goes back for. A LeaseEnd passes through releaseCauseOf first, and
 * the ReleaseCause it yields can then be named by releaseCauseName. The functions share no state
 * and return string literals, so callers must not free the words. Each naming switch lists its
 * enumerators without a default, which lets a compiler warn when a new one has no case.
 */
#include "seats/SeatVocabulary.h"

namespace LicenseServer {

// Granted is not a denial, yet it comes out as "no_license", so a caller must sort out grants
// before asking for a reason.
const char *denialReasonName(AcquireOutcome reason)
{
    switch (reason) {
    case AcquireOutcome::AllTaken:
        return "all_taken";
    case AcquireOutcome::ClusterUnavailable:
        return "cluster_unavailable";
    case AcquireOutcome::Expired:
        return "expired";
    case AcquireOutcome::Draining:
        return "draining";
    case AcquireOutcome::HeldOff:
        return "held_off";
    case AcquireOutcome::Reserved:
        return "reserved";
    case AcquireOutcome::UserLimit:
        return "user_limit";
    case AcquireOutcome::NotAllowed:
        return "not_allowed";
    case AcquireOutcome::QueueFull:
        return "queue_full";
    case AcquireOutcome::ResumeRefused:
        return "resume_refused";
    case AcquireOutcome::BorrowNotAllowed:
        return "borrow_not_allowed";
    case AcquireOutcome::NoLicense:
    case AcquireOutcome::Granted:
        break;
    }
    return "no_license";
}

// Works in two passes, because an end that held no seat must stay Count even when the license was
// withdrawn. Denied with licenseWithdrawn true gives Count, while HeartbeatTimedOut with it true
// gives LicenseWithdrawn, not HeartbeatTimeout.
ReleaseCause releaseCauseOf(LeaseEnd end, bool licenseWithdrawn)
{
    switch (end) {
    case LeaseEnd::MalformedAcquire:
    case LeaseEnd::Denied:
        return ReleaseCause::Count;
    default:
        break;
    }
    // Has to stand between the two switches: before the first it would report a release for a
    // denial, and after the second it would miss the ends that return there.
    if (licenseWithdrawn)
        return ReleaseCause::LicenseWithdrawn;
    switch (end) {
    case LeaseEnd::HeartbeatTimedOut:
        return ReleaseCause::HeartbeatTimeout;
    case LeaseEnd::ConnectionClosed:
    case LeaseEnd::Released:
        return ReleaseCause::Closed;
    case LeaseEnd::ResumedElsewhere:
        return ReleaseCause::ResumedElsewhere;
    case LeaseEnd::MalformedHeartbeat:
        return ReleaseCause::MalformedHeartbeat;
    case LeaseEnd::WriteFailed:
        return ReleaseCause::WriteFailed;
    case LeaseEnd::ClusterLeaseLost:
        return ReleaseCause::ClusterLeaseLost;
    case LeaseEnd::SeatKeyDeleted:
        return ReleaseCause::SeatKeyDeleted;
    case LeaseEnd::AdminRemoved:
        return ReleaseCause::AdminRemoved;
    case LeaseEnd::Harvested:
        return ReleaseCause::Harvested;
    case LeaseEnd::Borrowed:
        return ReleaseCause::BorrowEnded;
    case LeaseEnd::BorrowReturned:
        return ReleaseCause::Returned;
    case LeaseEnd::ServerStopping:
    case LeaseEnd::Resumed:
    // These two have already returned above; they are listed so that the switch needs no default.
    case LeaseEnd::MalformedAcquire:
    case LeaseEnd::Denied:
        break;
    }
    return ReleaseCause::ServerStopped;
}

// Count reads as "server_stopped" here, so a Count from releaseCauseOf has to be filtered out
// before it is named.
const char *releaseCauseName(ReleaseCause cause)
{
    switch (cause) {
    case ReleaseCause::HeartbeatTimeout:
        return "heartbeat_timeout";
    case ReleaseCause::Closed:
        return "closed";
    case ReleaseCause::MalformedHeartbeat:
        return "malformed_heartbeat";
    case ReleaseCause::WriteFailed:
        return "write_failed";
    case ReleaseCause::ClusterLeaseLost:
        return "cluster_lease_lost";
    case ReleaseCause::SeatKeyDeleted:
        return "seat_key_deleted";
    case ReleaseCause::AdminRemoved:
        return "admin_removed";
    case ReleaseCause::LicenseWithdrawn:
        return "license_withdrawn";
    case ReleaseCause::ResumedElsewhere:
        return "resumed_elsewhere";
    case ReleaseCause::Harvested:
        return "harvested";
    case ReleaseCause::BorrowEnded:
        return "borrow_ended";
    case ReleaseCause::Returned:
        return "returned";
    case ReleaseCause::ServerStopped:
    case ReleaseCause::Count:
        break;
    }
    return "server_stopped";
}

// Count falls in with Left, so only the values below queueExitCount have a word of their own.
const char *queueExitName(QueueExit exit)
{
    switch (exit) {
    case QueueExit::Granted:
        return "granted";
    case QueueExit::Denied:
        return "denied";
    case QueueExit::Left:
    case QueueExit::Count:
        break;
    }
    return "left";
}

} // namespace LicenseServer
