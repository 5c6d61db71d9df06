#include "ServerConnection.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QStringList>
#include <QUrl>

bool ServerConnection::connectTo(const QString &address, QString &errorText, int timeoutMs)
{
    const QUrl url = QUrl::fromUserInput(QStringLiteral("http://") + address);
    if (!url.isValid() || url.host().isEmpty() || url.port() <= 0) {
        errorText = QStringLiteral("'%1' is not HOST:PORT").arg(address);
        return false;
    }
    m_socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
    if (!m_socket.waitForConnected(timeoutMs)) {
        errorText = QStringLiteral("cannot connect to %1: %2").arg(address, m_socket.errorString());
        return false;
    }
    return true;
}

// More bytes into the buffer; false once the server closed or time ran out.
bool ServerConnection::fill(QString &errorText, int timeoutMs)
{
    if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(timeoutMs)) {
        errorText = m_socket.state() == QAbstractSocket::ConnectedState ? QStringLiteral("no answer in time")
                                                                          : m_socket.errorString();
        m_buffer += m_socket.readAll();
        return false;
    }
    m_buffer += m_socket.readAll();
    return true;
}

bool ServerConnection::exchange(const QByteArray &method, const QByteArray &path, const QByteArray &body,
                                Response &response, QString &errorText, int timeoutMs)
{
    m_socket.write(method + ' ' + path + " HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size())
                   + "\r\n\r\n" + body);
    if (!m_socket.waitForBytesWritten(timeoutMs) && m_socket.bytesToWrite() > 0) {
        errorText = m_socket.errorString();
        return false;
    }
    const QDeadlineTimer deadline(timeoutMs);
    int headEnd;
    while ((headEnd = m_buffer.indexOf("\r\n\r\n")) < 0) {
        if (!fill(errorText, static_cast<int>(deadline.remainingTime())))
            return false;
    }
    const QStringList lines = QString::fromUtf8(m_buffer.left(headEnd)).split(QStringLiteral("\r\n"));
    m_buffer.remove(0, headEnd + 4);
    response = Response();
    response.status = lines.first().section(QLatin1Char(' '), 1, 1).toInt();
    for (int i = 1; i < lines.size(); ++i)
        response.headers.insert(lines[i].section(QLatin1Char(':'), 0, 0), lines[i].section(QLatin1Char(':'), 1).trimmed());
    if (!response.headers.contains(QStringLiteral("Content-Length"))) {
        QString ignored;
        while (fill(ignored, static_cast<int>(qMax<qint64>(1, deadline.remainingTime())))) {
        }
        response.body = m_buffer;
        m_buffer.clear();
        return true;
    }
    const int length = response.headers.value(QStringLiteral("Content-Length")).toInt();
    while (m_buffer.size() < length) {
        if (!fill(errorText, static_cast<int>(deadline.remainingTime())))
            return false;
    }
    response.body = m_buffer.left(length);
    m_buffer.remove(0, length);
    return true;
}
