/*
 * Opens one plain or TLS socket to a server and runs blocking HTTP/1.1 requests over it. connectTo
 * takes the address apart and, for https, leaves the rest to startTls, which reads the PEM files
 * set for the whole process. Once that has succeeded, exchange reads a whole answer into a
 * Response, while download hands a chunked one on piece by piece. Failures come back as false with
 * a reason in errorText, but an HTTP error status is not a failure here, so callers check it
 * themselves.
 */
#include "ServerConnection.h"

#include "base/FileContents.h"

#include <QSslConfiguration>
#include <QSslKey>
#include <QUrl>

namespace {

ServerConnection::TlsFiles tlsFiles;

// The key of a PEM file, whatever its kind.
QSslKey readKey(const QByteArray &pem)
{
    // QSslKey has to be told the algorithm and is null when it does not fit, so the kinds are
    // tried in turn. No passphrase is passed, so an encrypted key ends as null too.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
        const QSslKey key(pem, algorithm);
        if (!key.isNull())
            return key;
    }
    return QSslKey();
}

} // namespace

void ServerConnection::setTlsFiles(const TlsFiles &files)
{
    tlsFiles = files;
}

bool ServerConnection::connectTo(const QString &address, QString &errorText, int timeoutMs)
{
    const bool tls = address.startsWith(QLatin1String("https://"));
    const QString hostPort = address.mid(tls ? 8 : address.startsWith(QLatin1String("http://")) ? 7 : 0);
    const QUrl url = QUrl::fromUserInput(QStringLiteral("http://") + hostPort);
    // port() is -1 when the address has none, so a port must be written out. A single slash at the
    // end is accepted, a longer path is not.
    if (!url.isValid() || url.host().isEmpty() || url.port() <= 0 || (url.path() != QLatin1String("/") && !url.path().isEmpty())) {
        errorText = QStringLiteral("'%1' is not HOST:PORT or https://HOST:PORT").arg(address);
        return false;
    }
    // Qt keeps what the kernel delivers in its own buffer; bound it too.
    m_socket.setReadBufferSize(LicenseServer::HttpConnection::headLimit);
    if (tls)
        return startTls(url.host(), static_cast<quint16>(url.port()), errorText, timeoutMs);
    m_socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
    if (!m_socket.waitForConnected(timeoutMs)) {
        errorText = QStringLiteral("cannot connect to %1: %2").arg(address, m_socket.errorString());
        return false;
    }
    return true;
}

// Reads and checks the files before the socket is touched, so a bad one is reported without a
// connection being made.
bool ServerConnection::startTls(const QString &host, quint16 port, QString &errorText, int timeoutMs)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    QByteArray pem;
    if (!tlsFiles.caFile.isEmpty()) {
        if (!LicenseServer::readFileContents(tlsFiles.caFile, pem, errorText))
            return false;
        const QList<QSslCertificate> authorities = QSslCertificate::fromData(pem);
        if (authorities.isEmpty()) {
            errorText = QStringLiteral("%1 holds no PEM certificate").arg(tlsFiles.caFile);
            return false;
        }
        // Replaces the default authorities instead of adding to them: with a CA file, only its
        // certificates can vouch for the server.
        configuration.setCaCertificates(authorities);
    }
    if (!tlsFiles.certificateFile.isEmpty()) {
        if (!LicenseServer::readFileContents(tlsFiles.certificateFile, pem, errorText))
            return false;
        const QList<QSslCertificate> chain = QSslCertificate::fromData(pem);
        QByteArray keyPem;
        // With an empty chain the key file is not read, so errorText is still empty and gets the
        // text about the certificate; a failed key read keeps its own. This needs an errorText
        // that was empty when connectTo was called.
        if (chain.isEmpty() || !LicenseServer::readFileContents(tlsFiles.keyFile, keyPem, errorText)) {
            if (errorText.isEmpty())
                errorText = QStringLiteral("%1 holds no PEM certificate").arg(tlsFiles.certificateFile);
            return false;
        }
        const QSslKey key = readKey(keyPem);
        if (key.isNull()) {
            errorText = QStringLiteral("%1 holds no unencrypted PEM private key").arg(tlsFiles.keyFile);
            return false;
        }
        configuration.setLocalCertificateChain(chain);
        configuration.setPrivateKey(key);
    }
    // Has to come before connecting, because the handshake uses the configuration the socket holds
    // when it starts.
    m_socket.setSslConfiguration(configuration);
    m_socket.connectToHostEncrypted(host, port);
    if (!m_socket.waitForEncrypted(timeoutMs)) {
        // Lists the certificate problems one by one; without any, as when the connection is
        // refused, the socket's own error is shown.
        QStringList problems;
        for (const QSslError &error : m_socket.sslHandshakeErrors())
            problems << error.errorString();
        errorText = QStringLiteral("cannot connect to https://%1:%2: %3")
                        .arg(host)
                        .arg(port)
                        .arg(problems.isEmpty() ? m_socket.errorString() : problems.join(QStringLiteral("; ")));
        return false;
    }
    return true;
}

bool ServerConnection::download(const QByteArray &path, Response &response,
                                const std::function<bool(const QByteArray &)> &sink, QString &errorText, int timeoutMs)
{
    // The extra header lines bring their own line ends, so the last \r\n is the blank line that
    // closes the head.
    if (!m_connection.writeRequest("GET " + path + " HTTP/1.1\r\nContent-Length: 0\r\n" + m_extraHeaders + "\r\n",
                                   errorText))
        return false;
    LicenseServer::HttpResponse head;
    LicenseServer::ReadError error;
    if (!m_connection.readResponseHead(head, error, timeoutMs)) {
        errorText = error.text;
        return false;
    }
    response = {head.statusCode, head.headers, QByteArray()};
    const bool chunked = LicenseServer::headerValue(head.headers, QStringLiteral("Transfer-Encoding"))
                             .contains(QLatin1String("chunked"), Qt::CaseInsensitive);
    if (!chunked) {
        if (!m_connection.readResponseBody(head, response.body, error, timeoutMs, leaseBodyLimit)) {
            errorText = error.text;
            return false;
        }
        if (response.status == 200)
            errorText = QStringLiteral("the answer did not come in chunks");
        // Without chunks the sink has received nothing, so a 200 counts as a failure. A 404
        // returns true with its body in response, which is why the caller still has to look at the
        // status.
        return response.status != 200;
    }
    for (;;) {
        QByteArray chunk;
        if (!m_connection.readChunk(chunk, error, timeoutMs, reportBodyLimit)) {
            errorText = error.text;
            return false;
        }
        // A chunk of size 0 marks the end of a chunked body.
        if (chunk.isEmpty())
            return true;
        if (!sink(chunk)) {
            errorText = QStringLiteral("cannot write the output");
            return false;
        }
    }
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
