#pragma once

#include "http/ByteStream.h"

#include <QString>

namespace LicenseServer {

// The client a load balancer names in its PROXY protocol header. A header
// that names none (v1 UNKNOWN, v2 LOCAL for the balancer's own health
// checks, or an address family other than TCP over IPv4 or IPv6) leaves
// named false: the connection is the balancer's own.
struct ProxiedClient {
    bool named = false;
    QString address;
    quint16 port = 0;
};

// Reads the PROXY protocol header, version 1 (text) or 2 (binary), that a
// trusted load balancer sends before the first request, and nothing after
// it. False, with the reason, for anything else, a header cut short or one
// that does not arrive before deadlineMs on the stream's clock.
bool readProxyHeader(ByteStream &stream, qint64 deadlineMs, ProxiedClient &client, QString &errorText);

// The same stream, with the client the balancer named as its peer.
class ProxiedStream : public ByteStream {
public:
    ProxiedStream(ByteStream &inner, const ProxiedClient &client) : m_inner(inner), m_client(client) {}

    QIODevice &device() override { return m_inner.device(); }
    bool isConnected() const override { return m_inner.isConnected(); }
    bool closedByPeer() const override { return m_inner.closedByPeer(); }
    QString errorText() const override { return m_inner.errorText(); }
    QString peerAddress() const override { return m_client.named ? m_client.address : m_inner.peerAddress(); }
    quint16 peerPort() const override { return m_client.named ? m_client.port : m_inner.peerPort(); }
    QString peerCertificateSubject() const override { return m_inner.peerCertificateSubject(); }
    void interrupt() override { m_inner.interrupt(); }
    void endReading() override { m_inner.endReading(); }
    bool receiveNow() override { return m_inner.receiveNow(); }
    bool flushNow() override { return m_inner.flushNow(); }
    int descriptor() const override { return m_inner.descriptor(); }
    qint64 nowMs() const override { return m_inner.nowMs(); }

private:
    ByteStream &m_inner;
    ProxiedClient m_client;
};

} // namespace LicenseServer
