#pragma once

#include <QString>
#include <QStringList>

// A certificate authority of the test's own, made with the openssl command
// in a directory of the test's: a server certificate for 127.0.0.1 and a
// client certificate, each issued by it, with their keys (PEM, P-256).
struct TestPki {
    QString caCertificate;
    QString serverCertificate;
    QString serverKey;
    QString clientCertificate;
    QString clientKey;
    // The client certificate's subject as the server shows it.
    static constexpr const char *clientSubject = "CN=ws-7,O=Example Engineering";

    // False, with the openssl output in errorText, when a step fails.
    bool create(const QString &directory, QString &errorText);
};
