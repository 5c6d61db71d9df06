/* libnivralic: takes seats of floating licenses from a nivralic license
 * server and keeps them while the application runs.
 *
 *   nivralic_client *client = nivralic_client_new(NULL, error, sizeof error);
 *   nivralic_lease *lease;
 *   int code = nivralic_acquire(client, "Acme CAD", "12.1", NULL, &lease);
 *   if (code == NIVRALIC_OK) { ... run ...; nivralic_release(lease); }
 *   else fprintf(stderr, "%s: %s\n", nivralic_strerror(code), nivralic_last_message());
 *   nivralic_client_free(client);
 *
 * Every call is thread-safe. The library starts one thread of its own, which
 * sends the heartbeats of every lease of the process and calls the lease
 * callbacks; it installs no signal handler. A lease whose connection drops
 * is resumed, on the next server of the list when its own does not answer.
 */
#ifndef NIVRALIC_H
#define NIVRALIC_H

#include <stddef.h>

#if defined(_WIN32) && defined(NIVRALIC_BUILDING)
#define NIVRALIC_API __declspec(dllexport)
#elif defined(_WIN32)
#define NIVRALIC_API __declspec(dllimport)
#elif defined(__GNUC__)
#define NIVRALIC_API __attribute__((visibility("default")))
#else
#define NIVRALIC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What a call returns. The reasons of the server's protocol map one to one
 * onto the codes from NIVRALIC_NO_LICENSE to NIVRALIC_HARVESTED; the
 * others are the library's own. */
typedef enum nivralic_code {
    NIVRALIC_OK = 0,
    /* Denials: the server's answer to an acquire. */
    NIVRALIC_NO_LICENSE = 1,
    NIVRALIC_ALL_TAKEN = 2,
    NIVRALIC_EXPIRED = 3,
    NIVRALIC_DRAINING = 4,
    NIVRALIC_HELD_OFF = 5,
    NIVRALIC_RESERVED = 6,
    NIVRALIC_USER_LIMIT = 7,
    NIVRALIC_NOT_ALLOWED = 8,
    NIVRALIC_QUEUE_FULL = 9,
    NIVRALIC_RESUME_REFUSED = 10,
    NIVRALIC_CLUSTER_UNAVAILABLE = 11,
    NIVRALIC_MALFORMED_REQUEST = 12,
    NIVRALIC_BORROW_NOT_ALLOWED = 13, /* no rule of the seat policy lets this holder borrow, or the server lends none */
    /* Ends of a held lease, told by the server. */
    NIVRALIC_ADMIN_REMOVED = 20,
    NIVRALIC_SERVER_STOPPED = 21,
    NIVRALIC_CLUSTER_LEASE_LOST = 22,
    NIVRALIC_SEAT_KEY_DELETED = 23,
    NIVRALIC_HARVESTED = 24, /* idle past the seat policy's time while someone needed the seat */
    /* The library's own. */
    NIVRALIC_INVALID_ARGUMENT = 40,
    NIVRALIC_NO_SERVER = 41,        /* no server given, configured or found in DNS */
    NIVRALIC_CONNECT_FAILED = 42,   /* no server of the list could be reached */
    NIVRALIC_TLS_FAILED = 43,       /* handshake or certificate check failed */
    NIVRALIC_TIMED_OUT = 44,        /* no answer in time */
    NIVRALIC_BAD_ANSWER = 45,       /* the server's answer could not be read */
    NIVRALIC_CONNECTION_LOST = 46,  /* the lease's connection broke and no server resumed it */
    NIVRALIC_CANCELLED = 47,        /* nivralic_client_cancel was called */
    NIVRALIC_UNKNOWN_REASON = 48,   /* the server named no reason (protocol 1), or one this library does not know */
    /* A borrowed seat's certificate refused offline. */
    NIVRALIC_BORROW_INVALID = 49,      /* not a certificate, or changed since it was signed */
    NIVRALIC_BORROW_UNTRUSTED = 50,    /* signed by a key no server this machine borrowed from uses */
    NIVRALIC_BORROW_WRONG_PRODUCT = 51, /* for another product or version */
    NIVRALIC_BORROW_OTHER_HOLDER = 52, /* lent to another user or host */
    NIVRALIC_BORROW_EXPIRED = 53,      /* its time ran out */
    NIVRALIC_CLOCK_SET_BACK = 54       /* the clock is more than an hour behind a time this machine already saw */
} nivralic_code;

typedef struct nivralic_client nivralic_client;
typedef struct nivralic_lease nivralic_lease;

/* What the library tells a lease's callback. RESUMED: the connection broke
 * and the lease goes on, on the server named in message. ENDED: the server
 * ended the lease (code says why: NIVRALIC_ADMIN_REMOVED, ...). LOST: the
 * connection broke and no server resumed the lease (code says why). After
 * ENDED or LOST the seat is gone; the lease still has to be released. */
typedef enum nivralic_event {
    NIVRALIC_EVENT_RESUMED = 1,
    NIVRALIC_EVENT_ENDED = 2,
    NIVRALIC_EVENT_LOST = 3
} nivralic_event;

/* Called on the library's thread; it must return quickly and must not call
 * nivralic_release. message is the server's text, cleaned of control
 * characters, or the library's. */
typedef void (*nivralic_callback)(nivralic_lease *lease, nivralic_event event, int code, const char *message,
                                  void *user_data);

/* Options of one acquire. Zero (or NULL for the whole struct) means the
 * default everywhere. */
typedef struct nivralic_options {
    const char *user;         /* default: the login name */
    const char *host;         /* default: this machine's host name */
    const char *release_date; /* the application's release date, YYYY-MM-DD; default: none */
    int wait_seconds;         /* wait in line up to this long when no seat is free */
    int timeout_ms;           /* for each server tried, waiting apart; default 10000 */
    int not_resumable;        /* 1: a broken connection loses the seat */
    nivralic_callback callback;
    void *user_data;
    const char *session_token; /* sent with the acquire, shown to the server's administrator; default: a random one */
    int heartbeat_interval_ms; /* default: half the server's heartbeat time-out; at least 100 */
    int protocol;              /* 0: the newest (2); 1: the first, for a tool that must show the server's
                                * answers as they were (no reasons, no lease id, no last answer) */
} nivralic_options;

/* servers: "host:port,https://host:port,[::1]:port"; NULL or "" to find
 * them: $NIVRALIC_SERVERS, else "servers=" in ~/.config/nivralic/client.conf,
 * else in /etc/nivralic/client.conf, else the DNS SRV records
 * _nivralics._tcp (TLS) and _nivralic._tcp of the machine's search domain.
 * NULL with error (if given) set when the list cannot be read or no server
 * is found. */
NIVRALIC_API nivralic_client *nivralic_client_new(const char *servers, char *error, size_t error_size);
/* TLS for https:// servers: the CA that issued the servers' certificates
 * (NULL: the system's), and the client's certificate and key, when the
 * server asks for one (both NULL: none). */
NIVRALIC_API int nivralic_client_set_tls(nivralic_client *client, const char *ca_file, const char *cert_file,
                                         const char *key_file);
/* Ends every acquire of this client that is waiting now with
 * NIVRALIC_CANCELLED; from any thread. */
NIVRALIC_API void nivralic_client_cancel(nivralic_client *client);
/* Its leases go on until they are released. */
NIVRALIC_API void nivralic_client_free(nivralic_client *client);

/* Takes a seat. On NIVRALIC_OK *lease is set; otherwise the code says why,
 * and nivralic_last_message() has the server's or the library's text. */
NIVRALIC_API int nivralic_acquire(nivralic_client *client, const char *product, const char *version,
                                  const nivralic_options *options, nivralic_lease **lease);
/* Borrows a seat for up to seconds (the server's seat policy and license
 * may allow less): the certificate the server signs is kept on this machine,
 * in $NIVRALIC_STATE_DIR or the user's state folder (~/.local/state/nivralic,
 * %LOCALAPPDATA%\nivralic), and until its end nivralic_acquire of the same
 * product and version, for the same user and host, is served from it with no
 * server at all. The lease needs no heartbeats; nivralic_release frees the
 * handle and leaves the seat borrowed. NIVRALIC_BORROW_NOT_ALLOWED when the
 * server lends none. A server too old to lend grants a seat held with
 * heartbeats: nivralic_lease_borrowed_until says 0. */
NIVRALIC_API int nivralic_borrow(nivralic_client *client, const char *product, const char *version, int seconds,
                                 const nivralic_options *options, nivralic_lease **lease);
/* Gives the seat borrowed on this machine for product and version back to
 * the server before its end (options: user and host, as for the borrow). */
NIVRALIC_API int nivralic_return(nivralic_client *client, const char *product, const char *version,
                                 const nivralic_options *options);
/* Checks a borrow certificate without a server, as a seat of product and
 * version for options' user and host (NULL: this login and machine):
 * NIVRALIC_OK, or NIVRALIC_BORROW_INVALID (not one, or changed),
 * _UNTRUSTED (signed by a key of no server this machine borrowed from),
 * _WRONG_PRODUCT, _OTHER_HOLDER, NIVRALIC_CLOCK_SET_BACK (the clock is more
 * than an hour behind the latest time the library saw) or
 * NIVRALIC_BORROW_EXPIRED. */
NIVRALIC_API int nivralic_check_borrowed(const char *certificate, const char *product, const char *version,
                                         const nivralic_options *options);
/* A borrowed seat's end, in seconds since the epoch; 0 for a seat held with
 * heartbeats. */
NIVRALIC_API long long nivralic_lease_borrowed_until(const nivralic_lease *lease);
/* Gives the seat back and frees the lease. NIVRALIC_OK, or the code that
 * ended the lease before. */
NIVRALIC_API int nivralic_release(nivralic_lease *lease);
/* The lease id the server's status page shows. Valid until release. */
NIVRALIC_API const char *nivralic_lease_id(const nivralic_lease *lease);
/* NIVRALIC_OK while the seat is held, else the code that ended it. */
NIVRALIC_API int nivralic_lease_status(const nivralic_lease *lease);
/* The application's user has been idle for idle_seconds now (0: active
 * now); the library counts on from there and tells the server with each
 * heartbeat, until the next call. A server whose seat policy takes back
 * seats idle too long may then end the lease with NIVRALIC_HARVESTED when
 * someone waits for a seat. Never called: the lease is never taken as idle. */
NIVRALIC_API int nivralic_lease_set_idle(nivralic_lease *lease, int idle_seconds);
/* Seconds to wait before asking again, from the last denial on this
 * thread; 0 when the server gave none. */
NIVRALIC_API int nivralic_retry_after(void);

NIVRALIC_API const char *nivralic_strerror(int code);
/* The code's name: the protocol's reason word ("all_taken",
 * "admin_removed", ...) or the library's own ("connection_lost"); "ok" for
 * NIVRALIC_OK. */
NIVRALIC_API const char *nivralic_code_name(int code);
/* The text of the last failed call on this thread. */
NIVRALIC_API const char *nivralic_last_message(void);
/* The body of the server's answer to this thread's last acquire, grant or
 * denial, as it came (JSON; a grant's "license" describes the license the
 * seat is of); "" when no server answered. */
NIVRALIC_API const char *nivralic_last_answer(void);

#ifdef __cplusplus
}
#endif

#endif
