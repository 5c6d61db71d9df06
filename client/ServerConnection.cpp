#include "ServerConnection.h"

#include <QDeadlineTimer>
#include <QStringList>
#include <QUrl>

namespace {

int remaining(const QDeadlineTimer &deadline)
{
    return static_cast<int>(qMax<qint64>(0, deadline.remainingTime()));
}

} // namespace

bool ServerConnection::connectTo(const QString &address, QString &errorText, int timeoutMs)
{
    const QUrl url = QUrl::fromUserInput(QStringLiteral("http://") + address);
    if (!url.isValid() || url.host().isEmpty() || url.port() <= 0) {
        errorText = QStringLiteral("'%1' is not HOST:PORT").arg(address);
        return false;
    }
    // Qt keeps what the kernel delivers in its own buffer; bound it too.
    m_socket.setReadBufferSize(headLimit);
    m_socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
    if (!m_socket.waitForConnected(timeoutMs)) {
        errorText = QStringLiteral("cannot connect to %1: %2").arg(address, m_socket.errorString());
        return false;
    }
    return true;
}

// More bytes into the buffer, never past limit; false once the server closed,
// time ran out or the limit is reached.
bool ServerConnection::fill(qint64 limit, QString &errorText, int timeoutMs)
{
    if (m_buffer.size() >= limit) {
        errorText = QStringLiteral("the answer is bigger than %1 bytes").arg(limit);
        return false;
    }
    if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(timeoutMs)) {
        errorText = m_socket.state() == QAbstractSocket::ConnectedState ? QStringLiteral("no answer in time")
                                                                          : m_socket.errorString();
        m_buffer += m_socket.read(limit - m_buffer.size());
        return false;
    }
    m_buffer += m_socket.read(limit - m_buffer.size());
    return true;
}

bool ServerConnection::readHead(Response &response, QString &errorText, const int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    int headEnd;
    while ((headEnd = m_buffer.indexOf("\r\n\r\n")) < 0) {
        if (!fill(headLimit, errorText, remaining(deadline))) {
            if (m_buffer.size() >= headLimit)
                errorText = QStringLiteral("the answer's head is bigger than %1 bytes").arg(headLimit);
            return false;
        }
    }
    const QStringList lines = QString::fromUtf8(m_buffer.left(headEnd)).split(QStringLiteral("\r\n"));
    m_buffer.remove(0, headEnd + 4);
    response = Response();
    const QStringList statusLine = lines.first().split(QLatin1Char(' '));
    bool statusOk = false;
    response.status = statusLine.value(1).toInt(&statusOk);
    if (!statusLine.first().startsWith(QLatin1String("HTTP/1.")) || !statusOk) {
        errorText = QStringLiteral("not an HTTP answer: %1").arg(lines.first().left(80));
        return false;
    }
    for (int i = 1; i < lines.size(); ++i)
        response.headers.insert(lines[i].section(QLatin1Char(':'), 0, 0), lines[i].section(QLatin1Char(':'), 1).trimmed());
    return true;
}

bool ServerConnection::exchange(const QByteArray &method, const QByteArray &path, const QByteArray &body,
                                qint64 bodyLimit, Response &response, QString &errorText, int timeoutMs)
{
    m_socket.write(method + ' ' + path + " HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"
                   + m_extraHeaders + "\r\n" + body);
    if (!m_socket.waitForBytesWritten(timeoutMs) && m_socket.bytesToWrite() > 0) {
        errorText = m_socket.errorString();
        return false;
    }
    const QDeadlineTimer deadline(timeoutMs);
    if (!readHead(response, errorText, remaining(deadline)))
        return false;

    const QString lengthText = response.headers.value(QStringLiteral("Content-Length"));
    if (lengthText.isNull()) {
        // The body runs up to the close.
        QString why;
        while (fill(bodyLimit + 1, why, qMax(1, remaining(deadline)))) {
        }
        if (m_buffer.size() > bodyLimit || m_socket.state() == QAbstractSocket::ConnectedState) {
            errorText = m_buffer.size() > bodyLimit ? QStringLiteral("the answer is bigger than %1 bytes").arg(bodyLimit)
                                                    : why;
            return false;
        }
        response.body = m_buffer;
        m_buffer.clear();
        return true;
    }
    bool lengthOk = false;
    const qint64 length = lengthText.toLongLong(&lengthOk);
    if (!lengthOk || length < 0) {
        errorText = QStringLiteral("the answer's Content-Length '%1' is not a length").arg(lengthText.left(40));
        return false;
    }
    if (length > bodyLimit) {
        errorText = QStringLiteral("the answer announces %1 bytes, more than %2").arg(length).arg(bodyLimit);
        return false;
    }
    while (m_buffer.size() < length) {
        if (!fill(length, errorText, remaining(deadline)))
            return false;
    }
    response.body = m_buffer.left(static_cast<int>(length));
    m_buffer.remove(0, static_cast<int>(length));
    return true;
}
