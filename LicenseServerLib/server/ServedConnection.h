#pragma once

#include "http/ConnectionTenant.h"
#include "http/HttpConnection.h"
#include "http/ProxyProtocol.h"
#include "http/SocketStream.h"
#include "http/TlsStream.h"

#include <memory>

namespace LicenseServer {

// One accepted connection and the streams built on it, kept together so
// that a connection whose tenant goes on using it can leave its worker's
// thread whole. Members end in reverse order: the tenant before the codec
// it uses, the codec before its streams.
struct ServedConnection {
    explicit ServedConnection(int descriptor) : socket(descriptor) {}

    int descriptor() const { return socket.descriptor(); }

    SocketStream socket;
    std::unique_ptr<ProxiedStream> client;
    std::unique_ptr<TlsStream> tls;
    std::unique_ptr<HttpConnection> http;
    std::unique_ptr<ConnectionTenant> tenant;
};

} // namespace LicenseServer
