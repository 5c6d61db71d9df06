/*
 * Holds a seat over hand-built HTTP requests on a plain socket, for as long as that connection
 * lives. connectNext opens the socket and sends the acquire, handleReadyRead cuts the incoming
 * bytes into answers, and handleAnswer starts the heartbeat or drops the connection. Denials,
 * errors and closes by the server meet in handleClosed, which moves to the next port and chooses
 * between an immediate resume and a retry after 500 ms. A null m_socket means that no attempt is
 * under way.
 */
#include "LeaseHolder.h"

#include "HttpClient.h"
#include "http/HeadEnd.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>

// ports needs at least one entry, as its size is the divisor; with three ports a firstPort of 4
// starts at index 1.
LeaseHolder::LeaseHolder(const QList<quint16> &ports, int firstPort, const QString &product, const QString &version,
                         QObject *parent)
    : QObject(parent), m_ports(ports), m_portIndex(firstPort % ports.size()), m_product(product), m_version(version)
{
    m_heartbeat.setInterval(1000);
    connect(&m_heartbeat, &QTimer::timeout, this, &LeaseHolder::sendHeartbeat);
    m_retry.setSingleShot(true);
    m_retry.setInterval(500);
    connect(&m_retry, &QTimer::timeout, this, &LeaseHolder::connectNext);
}

void LeaseHolder::want()
{
    m_wanted = true;
    if (!m_socket)
        connectNext();
}

void LeaseHolder::giveUp()
{
    m_wanted = false;
    m_retry.stop();
    if (m_socket && m_holding && m_resumable) {
        m_socket->write(httpRequest("POST", "/licenses/heartbeat", R"({"release": true})"));
        // abort throws away unsent bytes, so the release has to leave the socket's buffer first;
        // this blocks for a second at most.
        m_socket->waitForBytesWritten(1000);
    }
    // With the token gone and m_wanted false, handleClosed starts neither a resume nor a retry.
    m_resumeToken.clear();
    if (m_socket)
        m_socket->abort();
    // abort emits disconnected for an established connection but not for one still connecting;
    // this call covers that case and returns at once if the signal has already cleaned up.
    handleClosed();
}

void LeaseHolder::connectNext()
{
    if (!m_wanted || m_socket)
        return;
    m_buffer.clear();
    m_socket = new QTcpSocket(this);
    connect(m_socket, &QTcpSocket::readyRead, this, &LeaseHolder::handleReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &LeaseHolder::handleClosed);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &LeaseHolder::handleClosed);
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        QJsonObject body = QJsonDocument::fromJson(acquireBody(m_product, m_version)).object();
        if (m_resumable)
            body.insert(QStringLiteral("resumable"), true);
        if (!m_user.isEmpty())
            body.insert(QStringLiteral("user"), m_user);
        if (!m_host.isEmpty())
            body.insert(QStringLiteral("host"), m_host);
        if (!m_resumeToken.isEmpty())
            body.insert(QStringLiteral("resumeToken"), m_resumeToken);
        m_socket->write(httpRequest("POST", "/licenses/acquire", QJsonDocument(body).toJson(QJsonDocument::Compact)));
    });
    m_socket->connectToHost(QHostAddress::LocalHost, port());
}

// The grant or denial, then heartbeat answers, each whole.
void LeaseHolder::handleReadyRead()
{
    m_buffer += m_socket->readAll();
    while (m_socket) {
        const int headEnd = static_cast<int>(LicenseServer::headLength(m_buffer.constData(), m_buffer.size()));
        if (headEnd < 0)
            return;
        const QByteArray head = m_buffer.left(headEnd).toLower();
        const int lengthAt = head.indexOf("content-length:");
        // Reads what stands between the 15 characters of the name and the end of the line:
        // "content-length: 16" gives 16, and a missing header counts as an empty body.
        const int length = lengthAt < 0 ? 0 : head.mid(lengthAt + 15, head.indexOf('\r', lengthAt) - lengthAt - 15).trimmed().toInt();
        if (m_buffer.size() < headEnd + length)
            return;
        const QByteArray body = m_buffer.mid(headEnd, length);
        m_buffer.remove(0, headEnd + length);
        handleAnswer(body);
    }
}

void LeaseHolder::handleAnswer(const QByteArray &body)
{
    if (m_holding) {
        emit heartbeatAnswered();
        return;
    }
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    const bool resuming = !m_resumeToken.isEmpty();
    // An answer without a token clears the old one, so after such a refusal the next acquire no
    // longer asks to resume.
    m_resumeToken = answer.value(QStringLiteral("resumeToken")).toString();
    if (answer.value(QStringLiteral("result")).toBool()) {
        // The clock has run since the loss, so failed attempts in between count too.
        m_lastResumeMs = resuming ? m_sinceLost.elapsed() : -1;
        m_holding = true;
        m_heartbeat.start();
        emit granted();
        return;
    }
    m_lastDenial = answer.value(QStringLiteral("message")).toString();
    m_socket->abort();
}

void LeaseHolder::handleClosed()
{
    if (!m_socket)
        return;
    // Signals are cut first, so a late error or close of this socket cannot end the one that
    // follows it.
    m_socket->disconnect(this);
    m_socket->deleteLater();
    m_socket = nullptr;
    m_heartbeat.stop();
    const bool held = m_holding;
    m_holding = false;
    if (held)
        emit lost();
    // A server that is gone or full: try the next one.
    m_portIndex = (m_portIndex + 1) % m_ports.size();
    if (held && !m_resumeToken.isEmpty()) {
        m_sinceLost.start();
        connectNext();
    } else if (m_wanted) {
        m_retry.start();
    }
}

void LeaseHolder::sendHeartbeat()
{
    if (m_socket && m_holding)
        m_socket->write(httpRequest("POST", "/licenses/heartbeat", R"({"heartbeat": true})"));
}
