/*
 * Translates between the library's result codes, the reason words servers send and the texts
 * people read. One constant table holds all three, and each function searches it from the top and
 * takes the first row that fits. A server's word is turned into a code by codeOfReason, and that
 * code leads to its name or text through the other two. Nothing is changed after start, so the
 * functions can be called from several threads without a lock.
 */
#include "Codes.h"

#include "nivralic/nivralic.h"

namespace nivralic {

namespace {

struct CodeEntry {
    int code;
    const char *name; // the protocol's reason word, or the library's own name
    // True for words a server may send. The false rows are results the library reaches by itself,
    // and codeOfReason passes over them.
    bool isReason;
    const char *text;
};

// A new code needs a row here, or it is reported as unknown. The names of reason rows must match
// the protocol's words letter for letter.
const CodeEntry codes[] = {
    {NIVRALIC_OK, "ok", false, "success"},
    {NIVRALIC_NO_LICENSE, "no_license", true, "no license covers this product and version"},
    {NIVRALIC_ALL_TAKEN, "all_taken", true, "every seat is taken"},
    {NIVRALIC_EXPIRED, "expired", true, "the license has expired"},
    {NIVRALIC_DRAINING, "draining", true, "the server grants no new seats now"},
    {NIVRALIC_HELD_OFF, "held_off", true, "an administrator took this seat back a moment ago"},
    {NIVRALIC_RESERVED, "reserved", true, "the free seats are reserved for others"},
    {NIVRALIC_USER_LIMIT, "user_limit", true, "the seat policy's limit for this user, host or group is reached"},
    {NIVRALIC_NOT_ALLOWED, "not_allowed", true, "the seat policy does not allow these seats"},
    {NIVRALIC_QUEUE_FULL, "queue_full", true, "the line of waiting requests is full"},
    {NIVRALIC_RESUME_REFUSED, "resume_refused", true, "the lease could not be resumed"},
    {NIVRALIC_CLUSTER_UNAVAILABLE, "cluster_unavailable", true, "the server has lost contact with its cluster"},
    {NIVRALIC_MALFORMED_REQUEST, "malformed_request", true, "the server could not read the request"},
    {NIVRALIC_BORROW_NOT_ALLOWED, "borrow_not_allowed", true, "the server lends no seat to this holder"},
    {NIVRALIC_ADMIN_REMOVED, "admin_removed", true, "an administrator took the seat back"},
    {NIVRALIC_SERVER_STOPPED, "server_stopped", true, "the server stopped"},
    {NIVRALIC_CLUSTER_LEASE_LOST, "cluster_lease_lost", true, "the server lost its cluster lease, and the seat with it"},
    {NIVRALIC_SEAT_KEY_DELETED, "seat_key_deleted", true, "the seat was deleted from the cluster"},
    {NIVRALIC_HARVESTED, "harvested", true, "the seat was idle too long and someone needed it"},
    {NIVRALIC_INVALID_ARGUMENT, "invalid_argument", false, "invalid argument"},
    {NIVRALIC_NO_SERVER, "no_server", false, "no license server is configured or found"},
    {NIVRALIC_CONNECT_FAILED, "connect_failed", false, "no license server could be reached"},
    {NIVRALIC_TLS_FAILED, "tls_failed", false, "the TLS handshake or the server's certificate check failed"},
    {NIVRALIC_TIMED_OUT, "timed_out", false, "the license server did not answer in time"},
    {NIVRALIC_BAD_ANSWER, "bad_answer", false, "the license server's answer could not be read"},
    {NIVRALIC_CONNECTION_LOST, "connection_lost", false, "the connection to the license server was lost"},
    {NIVRALIC_CANCELLED, "cancelled", false, "cancelled"},
    {NIVRALIC_UNKNOWN_REASON, "unknown_reason", false, "the license server gave no reason, or one this library does not know"},
    {NIVRALIC_BORROW_INVALID, "borrow_invalid", false, "the borrow certificate is not one, or was changed"},
    {NIVRALIC_BORROW_UNTRUSTED, "borrow_untrusted", false, "the borrow certificate is signed by an unknown key"},
    {NIVRALIC_BORROW_WRONG_PRODUCT, "borrow_wrong_product", false, "the borrow certificate is for another product or version"},
    {NIVRALIC_BORROW_OTHER_HOLDER, "borrow_other_holder", false, "the seat was lent to another user or host"},
    {NIVRALIC_BORROW_EXPIRED, "borrow_expired", false, "the borrowed seat's time ran out"},
    {NIVRALIC_CLOCK_SET_BACK, "clock_set_back", false, "the clock was set back"},
};

} // namespace

// An empty or unfamiliar word gives NIVRALIC_UNKNOWN_REASON, so a newer server's reason still
// counts as a refusal.
int codeOfReason(const std::string &reason)
{
    for (const CodeEntry &entry : codes) {
        // Without the isReason test a server could send "ok" as its reason for a denial and have
        // it taken for success. As it is, "ok" and "timed_out" end as unknown reasons, while
        // "all_taken" gives NIVRALIC_ALL_TAKEN.
        if (entry.isReason && reason == entry.name)
            return entry.code;
    }
    return NIVRALIC_UNKNOWN_REASON;
}

// The result is never null and points to a string constant, so callers may keep it and must not
// free it.
const char *nameOfCode(int code)
{
    for (const CodeEntry &entry : codes) {
        if (entry.code == code)
            return entry.name;
    }
    return "unknown";
}

// The fallback text for failures that bring no message of their own, with the same lifetime as the
// names above. A number outside the table gets "unknown code".
const char *textOfCode(int code)
{
    for (const CodeEntry &entry : codes) {
        if (entry.code == code)
            return entry.text;
    }
    return "unknown code";
}

} // namespace nivralic
