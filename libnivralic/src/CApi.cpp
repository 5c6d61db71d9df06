// The C API: checks its arguments, and keeps the last failure's text and
// retry hint for the calling thread.
#include "Acquire.h"
#include "Borrowing.h"
#include "Codes.h"
#include "Ed25519.h"
#include "Heartbeats.h"
#include "Lease.h"
#include "Platform.h"
#include "Servers.h"

#include <cstring>
#include <new>

using namespace nivralic;

namespace {

// One copy per thread, so a failure on one thread does not overwrite the text another is about to
// read. Only fail writes this and lastRetryAfter, which keeps the two about the same failure.
thread_local std::string lastMessage;
thread_local int lastRetryAfter = 0;
// The body of the latest server answer, grant or denial alike. Acquire and borrow clear it first,
// so a seat served from a stored certificate leaves it empty.
thread_local std::string lastAnswer;

// Records the failure and hands the code back, so that callers can write return fail(...). An
// empty message is replaced by the code's own text, and leaving out retryAfter resets an older
// hint to 0.
int fail(int code, const std::string &message, int retryAfter = 0)
{
    lastMessage = message.empty() ? textOfCode(code) : message;
    lastRetryAfter = retryAfter;
    return code;
}

// Cuts the text to fit and always ends it with a zero byte: with size 8, "out of memory" becomes
// "out of " and the terminator. The test for size 0 must come first, since size - 1 would wrap
// around to a huge length.
void copyError(const std::string &text, char *error, size_t size)
{
    if (!error || size == 0)
        return;
    const size_t length = std::min(text.size(), size - 1);
    std::memcpy(error, text.data(), length);
    error[length] = '\0';
}

std::string randomToken()
{
    unsigned char bytes[12];
    if (!randomBytes(bytes, sizeof bytes))
        return "nivralic";
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        // High half first, so the byte 0xa5 gives "a5" and the 12 bytes make a token of 24
        // characters.
        token += digits[byte >> 4];
        token += digits[byte & 15];
    }
    return token;
}

// Null and the empty string both count as not given. The fallback is an ordinary argument, so it
// is worked out even when text is used.
std::string textOr(const char *text, const std::string &fallback)
{
    return text && *text ? std::string(text) : fallback;
}

// Lets nivralic_client_cancel end this acquire's waits.
class CancelRegistration {
public:
    // The wakeup is a member and therefore fully built before this body puts its address in the
    // client's set. The object must stay where it was made, because the set holds a plain pointer
    // into it.
    explicit CancelRegistration(ClientState &client) : m_client(client)
    {
        std::lock_guard<std::mutex> locker(m_client.mutex);
        m_client.waiting.insert(&m_wakeup);
    }
    ~CancelRegistration()
    {
        // The address leaves the set before the member is destroyed. nivralic_client_cancel rings
        // under the same mutex, so it cannot be ringing this wakeup while it goes away.
        std::lock_guard<std::mutex> locker(m_client.mutex);
        m_client.waiting.erase(&m_wakeup);
    }
    Socket descriptor() const { return m_wakeup.readEnd(); }

private:
    ClientState &m_client;
    Wakeup m_wakeup;
};

} // namespace

extern "C" {

// Returns null on failure with the reason in the caller's buffer; nivralic_last_message is not
// touched. A null or empty servers string means the servers are looked for by discoverServers.
nivralic_client *nivralic_client_new(const char *servers, char *error, size_t error_size)
{
    auto settings = std::make_shared<ClientSettings>();
    std::string problem;
    const bool found = servers && *servers ? parseServers(servers, settings->servers, problem)
                                           : discoverServers(settings->servers, problem);
    if (!found) {
        copyError(problem, error, error_size);
        return nullptr;
    }
    for (const Server &server : settings->servers) {
        // TLS settings are loaded once, at the first server that needs them, and shared by the
        // rest. A list with no TLS server never loads them, and a failed load means no client at
        // all.
        if (server.tls && !settings->tls) {
            settings->tls = TlsSettings::load(nullptr, nullptr, nullptr, problem);
            if (!settings->tls) {
                copyError(problem, error, error_size);
                return nullptr;
            }
        }
    }
    auto *client = new (std::nothrow) nivralic_client;
    if (!client) {
        copyError("out of memory", error, error_size);
        return nullptr;
    }
    client->state = std::make_shared<ClientState>();
    client->state->settings = settings;
    return client;
}

int nivralic_client_set_tls(nivralic_client *client, const char *ca_file, const char *cert_file, const char *key_file)
{
    if (!client)
        return fail(NIVRALIC_INVALID_ARGUMENT, "no client");
    std::string problem;
    // Loaded before the mutex is taken, so other calls on the client need not wait for it. If
    // loading fails, the client keeps the settings it had.
    std::shared_ptr<TlsSettings> tls = TlsSettings::load(ca_file, cert_file, key_file, problem);
    if (!tls)
        return fail(NIVRALIC_TLS_FAILED, problem);
    std::lock_guard<std::mutex> locker(client->state->mutex);
    // The settings are copied and swapped, never changed in place. Leases and running requests
    // share the old object through their own pointer and go on with it; requests prepared after
    // this see the new TLS settings.
    auto settings = std::make_shared<ClientSettings>(*client->state->settings);
    settings->tls = tls;
    client->state->settings = settings;
    return NIVRALIC_OK;
}

void nivralic_client_cancel(nivralic_client *client)
{
    if (!client)
        return;
    // The mutex keeps the registered wakeups alive while they are rung. Only requests registered
    // at this moment are reached: a cancel with nothing waiting is not remembered for the next
    // request.
    std::lock_guard<std::mutex> locker(client->state->mutex);
    for (Wakeup *wakeup : client->state->waiting)
        wakeup->ring();
}

// No acquire, borrow or return may still be running on the client, because their
// CancelRegistration holds a plain reference to its state. Leases may outlive it, as each has its
// own share of the settings. Null is allowed.
void nivralic_client_free(nivralic_client *client)
{
    delete client;
}

} // extern "C"

namespace {

// The lease asked for with given's options, before any server is asked;
// NIVRALIC_OK, or what is wrong with the arguments.
int prepareLease(nivralic_client *client, const char *product, const char *version, const nivralic_options &given,
                 LeaseState &state)
{
    if (given.wait_seconds < 0 || given.timeout_ms < 0)
        return fail(NIVRALIC_INVALID_ARGUMENT, "wait_seconds and timeout_ms cannot be negative");
    // Values from 1 to 99 are refused rather than rounded up: 50 is an error, while 0 and 100
    // pass.
    if (given.heartbeat_interval_ms < 0 || (given.heartbeat_interval_ms > 0 && given.heartbeat_interval_ms < 100))
        return fail(NIVRALIC_INVALID_ARGUMENT, "heartbeat_interval_ms is 0 (the default) or at least 100");
    if (given.protocol < 0 || given.protocol > 2)
        return fail(NIVRALIC_INVALID_ARGUMENT, "protocol is 0 (the newest), 1 or 2");
    {
        // Takes the settings pointer once under the lock. The whole request then works with the
        // same servers and TLS settings, even if nivralic_client_set_tls runs meanwhile.
        std::lock_guard<std::mutex> locker(client->state->mutex);
        state.settings = client->state->settings;
    }
    AcquireFields &fields = state.fields;
    fields.product = product;
    fields.version = version;
    fields.releaseDate = textOr(given.release_date, std::string());
    fields.sessionToken = textOr(given.session_token, randomToken());
    // From here on the protocol is 1 or 2, never 0, so later checks can compare it directly.
    fields.protocol = given.protocol == 0 ? 2 : given.protocol;
    state.heartbeatIntervalMs = given.heartbeat_interval_ms;
    fields.user = textOr(given.user, loginName());
    fields.host = textOr(given.host, hostName());
    fields.waitSeconds = given.wait_seconds;
    fields.resumable = !given.not_resumable;
    state.callback = given.callback;
    state.userData = given.user_data;
    // Zero stands for the default of ten seconds, so no request runs with a timeout of 0.
    state.connectTimeoutMs = given.timeout_ms > 0 ? given.timeout_ms : 10000;
    return NIVRALIC_OK;
}

// Links handle and state both ways: the handle shares ownership of the state, the state only
// points back. The caller of the library owns the handle until nivralic_release deletes it.
// Without memory the result is null and the state is unchanged.
nivralic_lease *handOut(const std::shared_ptr<LeaseState> &state)
{
    auto *handle = new (std::nothrow) nivralic_lease;
    if (!handle)
        return nullptr;
    handle->state = state;
    state->handle = handle;
    return handle;
}

// A seat the server lent: its certificate kept on this machine, and no
// heartbeats. A server that lends none granted a seat held as usual.
bool keepBorrowed(LeaseState &state, const std::string &certificate, std::string &problem)
{
    BorrowCertificate read;
    BorrowStore store;
    // The certificate must read correctly before it is stored. On either failure the connection
    // and borrowedUntil stay as they were, and problem tells askServers why, so that it can give
    // the seat back.
    if (readCertificate(certificate, read, problem) != NIVRALIC_OK || !store.keep(read, problem))
        return false;
    state.borrowedUntil = read.endSeconds;
    state.connection.reset();
    return true;
}

// Asks the servers in order: those that cannot be reached, and those
// without the license, send the request on to the next; any other answer
// is the answer. offline: the code to give when no server answers (a
// borrowed seat's refusal), or NIVRALIC_OK.
int askServers(nivralic_client *client, const std::shared_ptr<LeaseState> &state, int offline, const std::string &why,
               nivralic_lease **lease)
{
    AcquireFields &fields = state->fields;
    // Registered once for the whole loop, so a cancel ends the wait on whichever server is being
    // asked, and the request does not move on to the next one.
    CancelRegistration cancel(*client->state);
    const std::vector<Server> &servers = state->settings->servers;
    Attempt outcome;
    // Stands when the list is empty. Its error text is empty too, so fail supplies the table's
    // text for the code.
    outcome.code = NIVRALIC_NO_SERVER;
    for (size_t index = 0; index < servers.size(); ++index) {
        Attempt attempt =
            askServer(servers[index], state->settings->tls.get(), fields, state->connectTimeoutMs, cancel.descriptor());
        if (attempt.code == NIVRALIC_CANCELLED)
            return fail(NIVRALIC_CANCELLED, "cancelled");
        // The code OK here means that the server answered, not that it granted a seat; the
        // answer's kind tells the two apart.
        if (attempt.code == NIVRALIC_OK)
            lastAnswer = attempt.body;
        if (attempt.code == NIVRALIC_OK && attempt.answer.kind == ServerAnswer::Kind::Grant) {
            // Everything the lease needs later is stored before a handle exists. For a lent seat,
            // keepBorrowed then drops the connection again.
            state->connection = std::move(attempt.connection);
            state->serverIndex = index;
            state->leaseId = attempt.answer.leaseId;
            fields.resumeToken = attempt.answer.resumeToken;
            // The server speaks in seconds and the lease counts in milliseconds: 30 becomes 30000.
            state->heartbeatTimeoutMs = attempt.answer.heartbeatTimeoutSeconds * 1000;
            std::string problem;
            const bool borrowed = !attempt.answer.borrowCertificate.empty();
            if (borrowed && !keepBorrowed(*state, attempt.answer.borrowCertificate, problem)) {
                // Of no use here: the seat goes back rather than stay out for nobody.
                std::string message;
                returnToServer(servers[index], state->settings->tls.get(), attempt.answer.borrowCertificate,
                               state->connectTimeoutMs, cancel.descriptor(), message);
                return fail(NIVRALIC_BORROW_INVALID, "the server lent the seat, but its certificate cannot be kept: "
                                                         + problem);
            }
            nivralic_lease *handle = handOut(state);
            if (!handle)
                return fail(NIVRALIC_INVALID_ARGUMENT, "out of memory");
            // Comes last, when the id, resume token, timeout and handle are all set, because from
            // here on the state is shared with the heartbeats. A borrowed seat has given up its
            // connection and is not added.
            if (!borrowed)
                Heartbeats::instance().add(state);
            *lease = handle;
            return NIVRALIC_OK;
        }
        const bool denied = attempt.code == NIVRALIC_OK;
        // Only a missing license sends the request on. If the first server answers that every seat
        // is taken, the search ends there with that server's retry hint, even when a second server
        // is listed.
        if (denied && attempt.answer.code != NIVRALIC_NO_LICENSE)
            return fail(attempt.answer.code, attempt.answer.message, attempt.answer.retryAfterSeconds);
        // A denial tells more than a server that could not be reached.
        if (denied || outcome.code != NIVRALIC_OK)
            outcome = std::move(attempt);
    }
    if (outcome.code == NIVRALIC_OK) {
        lastAnswer = outcome.body;
        return fail(outcome.answer.code, outcome.answer.message, outcome.answer.retryAfterSeconds);
    }
    lastAnswer.clear();
    // With no answer from any server, the refusal of the stored certificate says more than a
    // failed connection: the user learns, say, that the borrowed time ran out.
    if (offline != NIVRALIC_OK)
        return fail(offline, why);
    return fail(outcome.code, outcome.error);
}

// A seat borrowed before for this request, served from its certificate
// without a server: NIVRALIC_OK with *lease set. Otherwise the code the
// stored certificates for it were refused for (why), or NIVRALIC_NO_SERVER
// when there are none; a certificate whose time ran out is deleted.
int fromBorrowed(const std::shared_ptr<LeaseState> &state, nivralic_lease **lease, std::string &why)
{
    const AcquireFields &fields = state->fields;
    BorrowStore store;
    int refusal = NIVRALIC_NO_SERVER;
    // certificates returns its own list of texts, so forgetting one inside the loop does not
    // disturb the iteration.
    for (const std::string &text : store.certificates()) {
        BorrowCertificate read;
        std::string problem;
        const int code = checkBorrowed(text, fields.product, fields.version, fields.user, fields.host, store, read, problem);
        // The first certificate that passes ends the search. The state gets no connection and is
        // not given to the heartbeats, so the seat works with no network at all.
        if (code == NIVRALIC_OK) {
            state->leaseId = read.lease;
            state->borrowedUntil = read.endSeconds;
            *lease = handOut(state);
            return *lease ? NIVRALIC_OK : fail(NIVRALIC_INVALID_ARGUMENT, "out of memory");
        }
        if (code == NIVRALIC_BORROW_EXPIRED)
            store.forget(read.lease);
        // A certificate for another product or holder has nothing to do with this request and
        // leaves no trace. Of the others the last refusal counts. A lone expired certificate gives
        // borrow_expired and is deleted, so the next call finds none and gets NIVRALIC_NO_SERVER.
        if (code != NIVRALIC_BORROW_WRONG_PRODUCT && code != NIVRALIC_BORROW_OTHER_HOLDER) {
            refusal = code;
            why = problem;
        }
    }
    return refusal;
}

} // namespace

extern "C" {

// Tries the certificates stored on this machine first and the servers only after them. The version
// may be empty but not null; the product must have text.
int nivralic_acquire(nivralic_client *client, const char *product, const char *version,
                     const nivralic_options *options, nivralic_lease **lease)
{
    // Set before any check, so the caller finds null after every failure, a refused argument
    // included.
    if (lease)
        *lease = nullptr;
    lastAnswer.clear();
    if (!client || !product || !*product || !version || !lease)
        return fail(NIVRALIC_INVALID_ARGUMENT, "a client, a product, a version and a place for the lease are needed");
    // All zero and null, which prepareLease reads as the default for each option.
    const nivralic_options defaults = {};
    auto state = std::make_shared<LeaseState>();
    const int prepared = prepareLease(client, product, version, options ? *options : defaults, *state);
    if (prepared != NIVRALIC_OK)
        return prepared;
    // Protocol 1 is for tools that show the server's own answers.
    std::string why;
    const int borrowed = state->fields.protocol >= 2 ? fromBorrowed(state, lease, why) : NIVRALIC_NO_SERVER;
    if (borrowed == NIVRALIC_OK)
        return NIVRALIC_OK;
    // NIVRALIC_NO_SERVER from fromBorrowed means that no stored certificate concerned this
    // request, so there is no refusal to pass on. Any other code goes along and is reported only
    // if no server answers.
    return askServers(client, state, borrowed == NIVRALIC_NO_SERVER ? NIVRALIC_OK : borrowed, why, lease);
}

// Goes straight to the servers without looking at the stored certificates, and shares the rest of
// the path with nivralic_acquire. A nonzero borrowSeconds is what sets the two requests apart.
int nivralic_borrow(nivralic_client *client, const char *product, const char *version, int seconds,
                    const nivralic_options *options, nivralic_lease **lease)
{
    if (lease)
        *lease = nullptr;
    lastAnswer.clear();
    if (!client || !product || !*product || !version || !lease || seconds < 1)
        return fail(NIVRALIC_INVALID_ARGUMENT,
                    "a client, a product, a version, seconds from 1 up and a place for the lease are needed");
    const nivralic_options defaults = {};
    auto state = std::make_shared<LeaseState>();
    const int prepared = prepareLease(client, product, version, options ? *options : defaults, *state);
    if (prepared != NIVRALIC_OK)
        return prepared;
    // prepareLease has already turned 0 into 2, so this refuses only callers who asked for
    // protocol 1.
    if (state->fields.protocol < 2)
        return fail(NIVRALIC_INVALID_ARGUMENT, "borrowing needs protocol 2");
    // Checked before a server is asked: otherwise it would lend a seat whose certificate could not
    // be checked here and would have to go straight back.
    if (!signaturesAvailable())
        return fail(NIVRALIC_BORROW_INVALID, "this build of the library cannot check borrow certificates (it has no "
                                             "OpenSSL)");
    state->fields.borrowSeconds = seconds;
    // Overrides the caller's option, since a borrowed seat keeps no connection that could be
    // resumed.
    state->fields.resumable = false;
    return askServers(client, state, NIVRALIC_OK, std::string(), lease);
}

// Gives back the first stored certificate that fits and then stops, so several matching seats take
// several calls. The options must name the same user and host as when borrowing.
int nivralic_return(nivralic_client *client, const char *product, const char *version, const nivralic_options *options)
{
    if (!client || !product || !*product || !version)
        return fail(NIVRALIC_INVALID_ARGUMENT, "a client, a product and a version are needed");
    const nivralic_options defaults = {};
    // Only carries the prepared fields and settings; it never gets a handle or heartbeats.
    LeaseState state;
    const int prepared = prepareLease(client, product, version, options ? *options : defaults, state);
    if (prepared != NIVRALIC_OK)
        return prepared;
    BorrowStore store;
    for (const std::string &text : store.certificates()) {
        BorrowCertificate read;
        std::string why;
        // The license version is compared as a prefix: a request for 4.2.1 fits a license for 4.2
        // but not one for 4.3. The end time is not looked at, so a seat whose time ran out can
        // still be given back.
        if (readCertificate(text, read, why) != NIVRALIC_OK || read.product != state.fields.product
            || state.fields.version.compare(0, read.licenseVersion.size(), read.licenseVersion) != 0
            || read.user != state.fields.user || read.host != state.fields.host)
            continue;
        CancelRegistration cancel(*client->state);
        // Stays so if the server list is empty, and the certificate is then kept for a later try.
        int code = NIVRALIC_NO_SERVER;
        std::string message;
        for (const Server &server : state.settings->servers) {
            code = returnToServer(server, state.settings->tls.get(), text, state.connectTimeoutMs, cancel.descriptor(),
                                  message);
            if (code == NIVRALIC_OK)
                break;
        }
        // Given back, or held by none of the servers: either way no seat is out under it.
        if (code == NIVRALIC_OK || code == NIVRALIC_BORROW_INVALID)
            store.forget(read.lease);
        return code == NIVRALIC_OK ? NIVRALIC_OK : fail(code, message);
    }
    return fail(NIVRALIC_BORROW_INVALID, "no seat of " + state.fields.product + " " + state.fields.version
                                             + " is borrowed on this machine for " + state.fields.user);
}

// Needs neither client nor server and makes no lease. Of the options only user and host are read,
// with this machine's login and host name in place of missing or empty ones.
int nivralic_check_borrowed(const char *certificate, const char *product, const char *version,
                            const nivralic_options *options)
{
    if (!certificate || !product || !version)
        return fail(NIVRALIC_INVALID_ARGUMENT, "a certificate, a product and a version are needed");
    const char *user = options && options->user && *options->user ? options->user : nullptr;
    const char *host = options && options->host && *options->host ? options->host : nullptr;
    BorrowStore store;
    BorrowCertificate read;
    std::string why;
    const int code = checkBorrowed(certificate, product, version, user ? user : loginName(), host ? host : hostName(),
                                   store, read, why);
    return code == NIVRALIC_OK ? NIVRALIC_OK : fail(code, why);
}

// In seconds since the epoch, taken from the certificate; 0 for a null lease.
long long nivralic_lease_borrowed_until(const nivralic_lease *lease)
{
    return lease ? lease->state->borrowedUntil : 0;
}

// The handle is deleted whatever code comes back, so it must not be used or released again, even
// after a failure. The state itself lives on while anyone else still shares it.
int nivralic_release(nivralic_lease *lease)
{
    if (!lease)
        return fail(NIVRALIC_INVALID_ARGUMENT, "no lease");
    const int code = Heartbeats::instance().release(lease->state);
    delete lease;
    return code;
}

// The text belongs to the lease and is valid until nivralic_release; a caller who needs it longer
// must copy it. A null lease gives an empty string, not null.
const char *nivralic_lease_id(const nivralic_lease *lease)
{
    return lease ? lease->state->leaseId.c_str() : "";
}

int nivralic_lease_status(const nivralic_lease *lease)
{
    return lease ? lease->state->status.load() : NIVRALIC_INVALID_ARGUMENT;
}

// A refusal here is told by the return value alone and leaves the thread's last message as it was.
int nivralic_lease_set_idle(nivralic_lease *lease, int idle_seconds)
{
    if (!lease || idle_seconds < 0)
        return NIVRALIC_INVALID_ARGUMENT;
    // The time first: a heartbeat that reads the new idle time counts on from it.
    lease->state->idleToldAtMs = nivralic::nowMs();
    lease->state->idleSeconds = idle_seconds;
    return NIVRALIC_OK;
}

// Must be read on the thread whose call failed. It is 0 when the latest failure there brought no
// hint, and a later success does not reset it.
int nivralic_retry_after(void)
{
    return lastRetryAfter;
}

const char *nivralic_strerror(int code)
{
    return textOfCode(code);
}

const char *nivralic_code_name(int code)
{
    return nameOfCode(code);
}

// The pointer is good until the next failure on the same thread, which rewrites the string behind
// it.
const char *nivralic_last_message(void)
{
    return lastMessage.c_str();
}

// Points into this thread's own string, so copy it before the next acquire or borrow, which clear
// it.
const char *nivralic_last_answer(void)
{
    return lastAnswer.c_str();
}

} // extern "C"
