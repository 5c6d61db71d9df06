#include "ServerConnection.h"

#include <QUrl>

bool ServerConnection::connectTo(const QString &address, QString &errorText, int timeoutMs)
{
    const QUrl url = QUrl::fromUserInput(QStringLiteral("http://") + address);
    if (!url.isValid() || url.host().isEmpty() || url.port() <= 0) {
        errorText = QStringLiteral("'%1' is not HOST:PORT").arg(address);
        return false;
    }
    // Qt keeps what the kernel delivers in its own buffer; bound it too.
    m_socket.setReadBufferSize(LicenseServer::HttpConnection::headLimit);
    m_socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
    if (!m_socket.waitForConnected(timeoutMs)) {
        errorText = QStringLiteral("cannot connect to %1: %2").arg(address, m_socket.errorString());
        return false;
    }
    return true;
}

bool ServerConnection::exchange(const QByteArray &method, const QByteArray &path, const QByteArray &body,
                                qint64 bodyLimit, Response &response, QString &errorText, int timeoutMs)
{
    const QByteArray request = method + ' ' + path + " HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n" + m_extraHeaders + "\r\n" + body;
    if (!m_connection.writeRequest(request, errorText))
        return false;
    LicenseServer::HttpResponse answer;
    LicenseServer::ReadError error;
    if (!m_connection.readResponse(answer, error, timeoutMs, bodyLimit)) {
        errorText = error.text;
        return false;
    }
    response = {answer.statusCode, answer.headers, answer.body};
    return true;
}
