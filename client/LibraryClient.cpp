/*
 * Makes a client of the C library and hands it back in a unique_ptr that releases it with the
 * library's own free function. The TLS files from the command line are applied only when a CA or a
 * certificate is named.
 */
#include "LibraryClient.h"

LibraryClient makeClient(const QCommandLineParser &parser, const QString &servers, QString &errorText)
{
    char error[512] = {};
    LibraryClient client(nivralic_client_new(servers.toUtf8().constData(), error, sizeof error), &nivralic_client_free);
    if (!client) {
        errorText = QString::fromUtf8(error);
        return client;
    }
    const QByteArray caFile = parser.value(QStringLiteral("ca-file")).toLocal8Bit();
    const QByteArray certificate = parser.value(QStringLiteral("cert")).toLocal8Bit();
    const QByteArray key = parser.value(QStringLiteral("key")).toLocal8Bit();
    const auto orNull = [](const QByteArray &text) { return text.isEmpty() ? nullptr : text.constData(); };
    if ((!caFile.isEmpty() || !certificate.isEmpty())
        && nivralic_client_set_tls(client.get(), orNull(caFile), orNull(certificate), orNull(key)) != NIVRALIC_OK) {
        errorText = QString::fromUtf8(nivralic_last_message());
        // Frees the client, so that a null result alone tells the caller of the failure.
        client.reset();
    }
    return client;
}
