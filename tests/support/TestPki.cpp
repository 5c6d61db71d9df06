/*
 * Makes a small certificate authority and two certificates signed by it, by running the openssl
 * command step by step. create sets the paths, writes the extension file, makes the authority and
 * then issues the server and client certificates. Each step reads files left by the ones before,
 * so the first failure ends the chain and its message is what errorText keeps.
 */
#include "TestPki.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

bool openssl(const QStringList &arguments, QString &errorText)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // waitForFinished also returns false when openssl could not be started; there is no output
    // then, and errorString gives the reason.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        errorText = QStringLiteral("openssl %1: %2").arg(arguments.join(QLatin1Char(' ')),
                                                         QString::fromUtf8(process.readAll()) + process.errorString());
        return false;
    }
    return true;
}

} // namespace

bool TestPki::create(const QString &directory, QString &errorText)
{
    const QDir dir(directory);
    caCertificate = dir.filePath(QStringLiteral("ca.pem"));
    const QString caKey = dir.filePath(QStringLiteral("ca.key"));
    serverCertificate = dir.filePath(QStringLiteral("server.pem"));
    serverKey = dir.filePath(QStringLiteral("server.key"));
    clientCertificate = dir.filePath(QStringLiteral("client.pem"));
    clientKey = dir.filePath(QStringLiteral("client.key"));
    const QString extensions = dir.filePath(QStringLiteral("server.ext"));
    QFile file(extensions);
    // TLS clients check the address they connect to against subjectAltName, so both the IP and
    // localhost are listed.
    if (!file.open(QIODevice::WriteOnly) || file.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n") < 0) {
        errorText = file.errorString();
        return false;
    }
    // Closing writes out the buffered line before openssl reads the file.
    file.close();
    // -nodes leaves the keys unencrypted, so openssl asks for no passphrase and servers can load
    // them unattended.
    const QStringList newKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    // Issuing takes two steps: a new key with a signing request, then the authority's signature on
    // that request. For server.pem the request is server.pem.csr.
    const auto issue = [&](const QString &certificate, const QString &key, const QString &subject, const QStringList &extra) {
        const QString request = certificate + QStringLiteral(".csr");
        return openssl(QStringList{"req", "-new"} + newKey + QStringList{"-keyout", key, "-out", request, "-subj", subject},
                       errorText)
            && openssl(QStringList{"x509", "-req", "-in", request, "-CA", caCertificate, "-CAkey", caKey,
                                   "-CAcreateserial", "-days", "2", "-out", certificate} + extra,
                       errorText);
    };
    return openssl(QStringList{"req", "-x509"} + newKey
                       + QStringList{"-keyout", caKey, "-out", caCertificate, "-days", "2", "-subj", "/CN=Nivra Test CA"},
                   errorText)
        && issue(serverCertificate, serverKey, QStringLiteral("/CN=localhost"), {"-extfile", extensions})
        && issue(clientCertificate, clientKey, QStringLiteral("/O=Example Engineering/CN=ws-7"), {});
}
