#include "ClientTool.h"
#include "Daemon.h"
#include "HttpClient.h"
#include "LicenseFiles.h"
#include "TestPki.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class TestTls : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    TestPki m_pki;

    QByteArray tlsIni(bool clientCertificates = false) const
    {
        QByteArray ini = "tlsCertificate=" + m_pki.serverCertificate.toUtf8() + "\ntlsKey=" + m_pki.serverKey.toUtf8() + "\n";
        if (clientCertificates)
            ini += "tlsClientCA=" + m_pki.caCertificate.toUtf8() + "\n";
        return ini;
    }

    static QString https(const Daemon &daemon) { return QStringLiteral("https://127.0.0.1:%1").arg(daemon.port()); }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_pki.create(m_dir.path(), error), qPrintable(error));
    }

    // A seat and the status over TLS with the client tool; a plain-text
    // client and one that does not trust the server's CA get nowhere.
    void seatOverTls()
    {
        Daemon daemon;
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "5.", 1)}, tlsIni()));
        const ClientRun seat = runClient({"acquire", https(daemon), "Vesk", "5.1", "--hold", "0.5", "--interval", "0.2",
                                          "--ca-file", m_pki.caCertificate});
        QVERIFY2(seat.exitCode == 0 && seat.output.contains("granted: license L"), qPrintable(seat.output));
        const ClientRun status = runClient({"status", https(daemon), "--ca-file", m_pki.caCertificate});
        QVERIFY2(status.exitCode == 0, qPrintable(status.output));

        const ClientRun untrusted = runClient({"status", https(daemon)});
        QCOMPARE(untrusted.exitCode, 1);
        QVERIFY2(untrusted.output.contains("cannot connect to https://127.0.0.1"), qPrintable(untrusted.output));

        const int logStart = daemon.log().size();
        const ParsedResponse plain = fetch(daemon.port(), "/");
        QVERIFY(plain.statusLine.isEmpty());
        QVERIFY(daemon.waitForLog(QStringLiteral("Error reading request: TLS handshake failed"), 5000, logStart) >= 0);
    }

    // Under tlsClientCA a client must show a certificate the CA issued; its
    // subject is shown beside the holder.
    void clientCertificates()
    {
        Daemon daemon;
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "5.", 1)}, tlsIni(true)));
        const ClientRun anonymous = runClient({"acquire", https(daemon), "Vesk", "5.1", "--hold", "0.2",
                                               "--ca-file", m_pki.caCertificate});
        QVERIFY2(anonymous.exitCode == 1, qPrintable(anonymous.output));
        QVERIFY(daemon.waitForLog(QStringLiteral("Error reading request: TLS handshake failed")) >= 0);

        QProcess holder;
        holder.start(clientToolPath(),
                     {"acquire", https(daemon), "Vesk", "5.1", "--hold", "30", "--interval", "0.5", "--ca-file",
                      m_pki.caCertificate, "--cert", m_pki.clientCertificate, "--key", m_pki.clientKey});
        QVERIFY(daemon.waitForLog(QStringLiteral("Acquire seat")) >= 0);
        const ClientRun status = runClient({"status", https(daemon), "--json", "--ca-file", m_pki.caCertificate,
                                            "--cert", m_pki.clientCertificate, "--key", m_pki.clientKey});
        QVERIFY2(status.exitCode == 0, qPrintable(status.output));
        const QJsonArray clients = QJsonDocument::fromJson(status.output.toUtf8()).object().value("clients").toArray();
        QCOMPARE(clients.size(), 1);
        QCOMPARE(clients.first().toObject().value("certificate").toString(), QLatin1String(TestPki::clientSubject));
        holder.kill();
        holder.waitForFinished();
    }

    // A client that says it is done (close_notify) but leaves the TCP
    // connection open ends its lease at once: its worker neither waits for
    // the heartbeat time-out nor spins meanwhile.
    void closeNotifyEndsTheLease()
    {
        Daemon daemon;
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "5.", 1)}, tlsIni()));
        SSL_CTX *context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(context, m_pki.caCertificate.toLocal8Bit().constData(), nullptr);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(daemon.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        SSL *tls = SSL_new(context);
        SSL_set_fd(tls, fd);
        QCOMPARE(SSL_connect(tls), 1);
        const QByteArray request = httpRequest("POST", "/licenses/acquire", acquireBody("Vesk", "5.1"));
        QCOMPARE(SSL_write(tls, request.constData(), request.size()), request.size());
        char answer[4096];
        QVERIFY(SSL_read(tls, answer, sizeof answer) > 0);
        QVERIFY(QByteArray(answer, sizeof answer).contains("\"result\": true"));
        QElapsedTimer timer;
        timer.start();
        SSL_shutdown(tls);
        QVERIFY(daemon.waitForLog(QStringLiteral("Release seat from license 'L'"), 5000) >= 0);
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(daemon.log().contains(QStringLiteral("The remote host closed the connection")));
        SSL_free(tls);
        ::close(fd);
        SSL_CTX_free(context);
    }

    // A client may send its request in the same packet as the end of its
    // handshake: the request is served, and the lease's heartbeats after it.
    void requestTogetherWithTheHandshakesEnd()
    {
        Daemon daemon;
        QVERIFY(daemon.launch({licenseEntity("L", "Vesk", "5.", 1)}, tlsIni()));
        SSL_CTX *context = SSL_CTX_new(TLS_client_method());
        SSL *tls = SSL_new(context);
        BIO *toServer = BIO_new(BIO_s_mem());
        SSL_set_bio(tls, BIO_new(BIO_s_mem()), toServer);
        SSL_set_connect_state(tls);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, daemon.port());
        QVERIFY(socket.waitForConnected(5000));
        const auto send = [&] {
            char *bytes = nullptr;
            const long size = BIO_get_mem_data(toServer, &bytes);
            socket.write(bytes, size);
            (void)BIO_reset(toServer);
            return socket.waitForBytesWritten(5000);
        };
        const auto receive = [&] {
            if (!socket.waitForReadyRead(5000))
                return false;
            const QByteArray bytes = socket.readAll();
            return BIO_write(SSL_get_rbio(tls), bytes.constData(), bytes.size()) == bytes.size();
        };
        while (SSL_do_handshake(tls) != 1) {
            QVERIFY(send());
            QVERIFY(receive());
        }
        // The client's Finished is still in its buffer: the request joins it.
        const QByteArray request = httpRequest("POST", "/licenses/acquire", acquireBody("Vesk", "5.1"));
        QCOMPARE(SSL_write(tls, request.constData(), request.size()), request.size());
        QVERIFY(send());
        for (int answers = 0; answers < 3; ++answers) {
            char answer[4096];
            int size = 0;
            while ((size = SSL_read(tls, answer, sizeof answer)) <= 0)
                QVERIFY2(receive(), qPrintable(daemon.log()));
            const QByteArray expected = answers == 0 ? "\"result\": true" : "\"heartbeat\": true";
            QVERIFY2(QByteArray(answer, size).contains(expected), answer);
            const QByteArray heartbeat = httpRequest("POST", "/", "{\"heartbeat\": true}");
            QCOMPARE(SSL_write(tls, heartbeat.constData(), heartbeat.size()), heartbeat.size());
            QVERIFY(send());
        }
        SSL_free(tls);
        SSL_CTX_free(context);
    }

    // The handshake must come within the request time-out.
    void handshakeTimesOut()
    {
        Daemon daemon;
        QVERIFY(daemon.launch({}, tlsIni() + "requestTimeout=1\n"));
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, daemon.port());
        QVERIFY(silent.waitForConnected(5000));
        QVERIFY(silent.state() == QAbstractSocket::UnconnectedState || silent.waitForDisconnected(5000));
        QVERIFY(daemon.waitForLog(QStringLiteral("Error reading request: TLS handshake timed out")) >= 0);
    }

    // Debian's testssl.sh: nothing below TLS 1.2, no weak cipher.
    void testsslFindsNoWeakness()
    {
        const QString testssl = QStandardPaths::findExecutable(QStringLiteral("testssl"));
        QVERIFY2(!testssl.isEmpty(), "testssl.sh is not installed (scripts/setup.sh test installs it)");
        Daemon daemon;
        QVERIFY(daemon.launch({}, tlsIni()));
        const QString report = m_dir.filePath(QStringLiteral("testssl-%1.json").arg(daemon.port()));
        QProcess run;
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(testssl, {"--quiet", "--color", "0", "--warnings", "off", "--nodns", "none", "--protocols",
                            "--std", "--jsonfile", report, QStringLiteral("127.0.0.1:%1").arg(daemon.port())});
        QVERIFY(run.waitForFinished(240000));
        QFile file(report);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(QString::fromUtf8(run.readAll())));
        QHash<QString, QString> findings;
        for (const QJsonValue entry : QJsonDocument::fromJson(file.readAll()).array())
            findings.insert(entry.toObject().value("id").toString(), entry.toObject().value("finding").toString());
        for (const char *id : {"SSLv2", "SSLv3", "TLS1", "TLS1_1", "cipherlist_NULL", "cipherlist_aNULL",
                               "cipherlist_EXPORT", "cipherlist_LOW", "cipherlist_3DES_IDEA", "cipherlist_AVERAGE"})
            QVERIFY2(findings.value(QLatin1String(id)).startsWith(QLatin1String("not offered")),
                     qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(id), findings.value(QLatin1String(id)))));
        for (const char *id : {"TLS1_2", "TLS1_3"})
            QVERIFY2(findings.value(QLatin1String(id)).startsWith(QLatin1String("offered")),
                     qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(id), findings.value(QLatin1String(id)))));
    }
};

QTEST_GUILESS_MAIN(TestTls)
#include "tst_tls.moc"
