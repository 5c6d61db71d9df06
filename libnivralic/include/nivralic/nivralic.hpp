// C++ over libnivralic's C API: RAII types, and exceptions for failures.
//
//   nivralic::Client client;                       // servers found as nivralic_client_new(NULL) does
//   nivralic::Lease seat = client.acquire("Acme CAD", "12.1");
//   ... run ...                                    // the seat goes back when seat is destroyed
//
// A failed call throws nivralic::Error, whose code() is the nivralic_code and
// name() the protocol's reason ("all_taken"). Everything is header-only over
// the C library: no C++ type crosses the library's boundary.
#pragma once

#include "nivralic/nivralic.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace nivralic {

class Error : public std::runtime_error {
public:
    Error(int code, const std::string &message, int retryAfterSeconds = 0)
        : std::runtime_error(std::string(nivralic_code_name(code)) + ": " + message), m_code(code),
          m_retryAfter(retryAfterSeconds)
    {
    }
    int code() const { return m_code; }
    std::string name() const { return nivralic_code_name(m_code); }
    // Seconds to wait before asking again; 0 when the server gave none.
    int retryAfter() const { return m_retryAfter; }

private:
    int m_code;
    int m_retryAfter;
};

// Called on the library's thread: return quickly, and do not release the
// lease from it.
using EventHandler = std::function<void(nivralic_event event, int code, const std::string &message)>;

struct Options {
    std::string user;        // empty: the login name
    std::string host;        // empty: the host name
    std::string releaseDate; // YYYY-MM-DD
    int waitSeconds = 0;
    int timeoutMs = 0;       // 0: the library's default
    bool resumable = true;
    EventHandler onEvent;
    std::string sessionToken;    // empty: a random one
    int heartbeatIntervalMs = 0; // 0: half the server's heartbeat time-out
    int protocol = 0;            // 0: the newest
};

class Lease {
public:
    Lease(Lease &&other) noexcept
        : m_lease(std::exchange(other.m_lease, nullptr)), m_handler(std::move(other.m_handler))
    {
    }
    Lease &operator=(Lease &&other) noexcept
    {
        if (this != &other) {
            release();
            m_lease = std::exchange(other.m_lease, nullptr);
            m_handler = std::move(other.m_handler);
        }
        return *this;
    }
    ~Lease() { release(); }

    std::string id() const { return m_lease ? nivralic_lease_id(m_lease) : std::string(); }
    // NIVRALIC_OK while the seat is held.
    int status() const { return m_lease ? nivralic_lease_status(m_lease) : NIVRALIC_OK; }
    // The user has been idle for this long now: see nivralic_lease_set_idle.
    int setIdle(int idleSeconds) { return m_lease ? nivralic_lease_set_idle(m_lease, idleSeconds) : NIVRALIC_INVALID_ARGUMENT; }
    // Gives the seat back now; NIVRALIC_OK, or what ended the lease before.
    int release()
    {
        const int code = m_lease ? nivralic_release(std::exchange(m_lease, nullptr)) : NIVRALIC_OK;
        m_handler.reset();
        return code;
    }

private:
    friend class Client;
    Lease(nivralic_lease *lease, std::unique_ptr<EventHandler> handler)
        : m_lease(lease), m_handler(std::move(handler))
    {
    }
    nivralic_lease *m_lease;
    // Lives as long as the library may call it.
    std::unique_ptr<EventHandler> m_handler;
};

class Client {
public:
    // "host:port,https://host:port"; empty: found in the environment, the
    // configuration files or DNS.
    explicit Client(const std::string &servers = std::string())
    {
        char error[512] = {};
        m_client.reset(nivralic_client_new(servers.empty() ? nullptr : servers.c_str(), error, sizeof error));
        if (!m_client)
            throw Error(NIVRALIC_NO_SERVER, error);
    }

    void setTls(const std::string &caFile, const std::string &certFile = {}, const std::string &keyFile = {})
    {
        const auto orNull = [](const std::string &text) { return text.empty() ? nullptr : text.c_str(); };
        const int code = nivralic_client_set_tls(m_client.get(), orNull(caFile), orNull(certFile), orNull(keyFile));
        if (code != NIVRALIC_OK)
            throw Error(code, nivralic_last_message());
    }

    Lease acquire(const std::string &product, const std::string &version, const Options &options = Options())
    {
        const auto orNull = [](const std::string &text) { return text.empty() ? nullptr : text.c_str(); };
        std::unique_ptr<EventHandler> handler(options.onEvent ? new EventHandler(options.onEvent) : nullptr);
        nivralic_options given = {};
        given.user = orNull(options.user);
        given.host = orNull(options.host);
        given.release_date = orNull(options.releaseDate);
        given.wait_seconds = options.waitSeconds;
        given.timeout_ms = options.timeoutMs;
        given.not_resumable = options.resumable ? 0 : 1;
        given.session_token = orNull(options.sessionToken);
        given.heartbeat_interval_ms = options.heartbeatIntervalMs;
        given.protocol = options.protocol;
        if (handler) {
            given.callback = &Client::deliver;
            given.user_data = handler.get();
        }
        nivralic_lease *lease = nullptr;
        const int code = nivralic_acquire(m_client.get(), product.c_str(), version.c_str(), &given, &lease);
        if (code != NIVRALIC_OK)
            throw Error(code, nivralic_last_message(), nivralic_retry_after());
        return Lease(lease, std::move(handler));
    }

    // Ends every acquire of this client that waits now, from any thread.
    void cancel() { nivralic_client_cancel(m_client.get()); }

private:
    static void deliver(nivralic_lease *, nivralic_event event, int code, const char *message, void *handler)
    {
        (*static_cast<EventHandler *>(handler))(event, code, message);
    }
    struct Free {
        void operator()(nivralic_client *client) const { nivralic_client_free(client); }
    };
    std::unique_ptr<nivralic_client, Free> m_client;
};

} // namespace nivralic
