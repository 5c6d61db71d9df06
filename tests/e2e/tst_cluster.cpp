// Cluster mode end to end: a real three-member etcd cluster on loopback and
// two daemons with the same license files share one pool of 5 seats. Node 0
// reaches etcd through relays the test can cut, as a partition would. Twenty
// event-driven clients ask both daemons and keep asking while they hold
// nothing. Throughout the run a sampler counts, from the clients' side, the
// seats held at once: no sample may show more holders than seats. The slots
// run in order, each starting from the state the one before left.
#include "Daemon.h"
#include "EtcdCluster.h"
#include "HttpClient.h"
#include "LeaseHolder.h"
#include "LicenseFiles.h"
#include "MetricsText.h"
#include "TcpRelay.h"
#include "nivralic/nivralic.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <mutex>

namespace {

const QString product = QStringLiteral("Cluster CAD");
const QString licenseId = QStringLiteral("CAD-5");
const QString seatPrefix = QStringLiteral("/nivralic-test/seats/");
constexpr int seats = 5;
constexpr int clients = 20;
constexpr int leaseTtlMs = 15000;
const QByteArray adminToken = "cluster-admin-token";

// Seats of the license in use cluster-wide, as a node's status shows them; -1 when absent.
int clusterSeatsInUse(quint16 port)
{
    const QJsonArray rows = statusOf(port).value(QStringLiteral("cluster")).toObject().value(QStringLiteral("seats")).toArray();
    for (const QJsonValue &row : rows) {
        if (row.toObject().value(QStringLiteral("license")).toString() == licenseId)
            return row.toObject().value(QStringLiteral("inUse")).toInt();
    }
    return -1;
}

// Servers HAProxy has UP, asked on its stats socket.
int haproxyServersUp(const QString &socketPath)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(2000))
        return -1;
    socket.write("show stat\n");
    QByteArray csv;
    while (socket.waitForReadyRead(2000))
        csv += socket.readAll();
    int up = 0;
    for (const QByteArray &line : csv.split('\n')) {
        const QList<QByteArray> fields = line.split(',');
        // pxname, svname, ... status is the 18th field.
        if (fields.size() > 17 && fields[1] != "FRONTEND" && fields[1] != "BACKEND" && fields[17] == "UP")
            ++up;
    }
    return up;
}

} // namespace

class ClusterTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void theExampleLoadBalancerReachesTheNodes();
    void aRemovalReachesTheHoldingNode();
    void thePolicyCountsTheSeatsOfEveryNode();
    void oneLineAcrossTheNodes();
    void twentyClientsShareFiveSeats();
    void aNodeWithATakenNameDoesNotJoin();
    void aNodeThatDoesNotTrustTheMembersDoesNotJoin();
    void oneBoundFileServesEveryNode();
    void seatsOfAKilledNodeComeBackWithinTheLeaseTtl();
    void resumableLeasesMoveToTheOtherNodeWhenTheirNodeDies();
    void aBorrowedSeatOutlivesTheNodeThatLentIt();
    void theClientLibraryMovesItsLeasesWhenTheirNodeDies();
    void losingQuorumStopsGrantingAndEndsLeasesInTime();
    void aPartitionedNodeEndsItsLeasesBeforeItsSeatsMove();
    void aPausedNodeAnswersNoHeartbeatPastItsLease();
    void deletedSeatKeysEndTheLeasesThatHeldThem();
    void restartAndReloadKeepTheSeatsConsistent();
    void usageReportsCoverTheWholeCluster();
    void cleanupTestCase();

private:
    bool startNode(int index);
    bool restartNode(int index);
    void writeLicense(int index, int count);
    // The node's seat policy file, and its reading by the node.
    bool writePolicy(int index, const QByteArray &rules, int ruleCount);
    int holding() const;
    int holdingOn(quint16 port) const;
    LeaseHolder *someHolder() const;
    bool moveSomeSeatsToNode0();
    QString removeUser(quint16 port, const QString &user);
    void sample();

    QTemporaryDir m_scratch;
    EtcdCluster m_etcd;
    std::vector<std::unique_ptr<TcpRelay>> m_relays; // node 0's way to etcd
    std::unique_ptr<Daemon> m_nodes[2];
    quint16 m_ports[2] = {0, 0};
    QList<LeaseHolder *> m_holders;
    int m_grants = 0;
    QTimer m_sampler;
    int m_samples = 0;
    int m_violations = 0;
    int m_borrowed = 0; // seats lent to holders outside the clients

};

void ClusterTest::initTestCase()
{
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("etcd")).isEmpty(), "etcd is not installed (scripts/setup.sh test)");
    // The nodes speak TLS to etcd and show a client certificate.
    TestPki pki;
    QString error;
    QVERIFY2(pki.create(m_scratch.path(), error), qPrintable(error));
    m_etcd.useTls(pki);
    QVERIFY2(m_etcd.start(), qPrintable(m_etcd.logs()));
    for (quint16 port : m_etcd.clientPorts())
        m_relays.push_back(std::make_unique<TcpRelay>(port));
    for (int i = 0; i < 2; ++i)
        QVERIFY(startNode(i));
    for (int i = 0; i < clients; ++i) {
        auto *holder = new LeaseHolder({m_ports[0], m_ports[1]}, i, product, QStringLiteral("1.0"), this);
        connect(holder, &LeaseHolder::granted, this, [this] { ++m_grants; });
        m_holders << holder;
    }
    m_sampler.setInterval(20);
    connect(&m_sampler, &QTimer::timeout, this, &ClusterTest::sample);
    m_sampler.start();
}

bool ClusterTest::startNode(int index)
{
    m_nodes[index] = std::make_unique<Daemon>();
    m_ports[index] = freePort();
    QString endpoints = m_etcd.endpoints();
    if (index == 0) {
        QStringList relayed;
        for (const auto &relay : m_relays)
            relayed << QStringLiteral("%1://127.0.0.1:%2").arg(m_etcd.scheme()).arg(relay->port());
        endpoints = relayed.join(QLatin1Char(','));
    }
    // The example load balancer connects from 127.0.0.2 and names its clients.
    const QString tokens = m_nodes[index]->path(QStringLiteral("admin.tokens"));
    writeFile(tokens, "ops:" + adminToken + "\n");
    QFile::setPermissions(tokens, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString policy = m_nodes[index]->path(QStringLiteral("seats.policy"));
    writeFile(policy, "# no rules yet\n");
    const QByteArray cluster = QStringLiteral("clusterEndpoints=%1\nclusterPrefix=/nivralic-test\nnodeName=node-%2\n"
                                              "trustedProxies=127.0.0.2\nadminTokenFile=%3\npolicyFile=%4\nusageDatabase=%5\n")
                                   .arg(endpoints)
                                   .arg(index)
                                   .arg(tokens, policy, m_nodes[index]->path(QStringLiteral("usage.db")))
                                   .toUtf8()
        + m_etcd.clientTlsIni();
    m_nodes[index]->writeConfig(m_ports[index], false, QStringLiteral("127.0.0.1"), cluster);
    writeLicense(index, seats);
    return m_nodes[index]->start() && m_nodes[index]->waitForLog(QStringLiteral("joined the cluster"), 15000) >= 0;
}

// The same node again, on its port, after it ended.
bool ClusterTest::restartNode(int index)
{
    const int from = m_nodes[index]->log().size();
    return m_nodes[index]->start() && m_nodes[index]->waitForLog(QStringLiteral("joined the cluster"), 15000, from) >= 0;
}

void ClusterTest::writeLicense(int index, int count)
{
    m_nodes[index]->writeLicenseFile(QStringLiteral("cad.lic"),
                                     {licenseEntity(licenseId, product, QStringLiteral("1"), count)});
}

bool ClusterTest::writePolicy(int index, const QByteArray &rules, int ruleCount)
{
    const int from = m_nodes[index]->log().size();
    writeFile(m_nodes[index]->path(QStringLiteral("seats.policy")), rules);
    return m_nodes[index]->waitForLog(QStringLiteral("seats.policy: %1 rule").arg(ruleCount), 10000, from) >= 0;
}

int ClusterTest::holding() const
{
    return static_cast<int>(std::count_if(m_holders.begin(), m_holders.end(), [](LeaseHolder *h) { return h->holds(); }));
}

int ClusterTest::holdingOn(quint16 port) const
{
    return static_cast<int>(std::count_if(m_holders.begin(), m_holders.end(),
                                          [port](LeaseHolder *h) { return h->holds() && h->port() == port; }));
}

LeaseHolder *ClusterTest::someHolder() const
{
    const auto it = std::find_if(m_holders.begin(), m_holders.end(), [](LeaseHolder *h) { return h->holds(); });
    return it == m_holders.end() ? nullptr : *it;
}

// Seats change hands until node 0 holds some.
bool ClusterTest::moveSomeSeatsToNode0()
{
    for (int tries = 0; tries < 20 && holdingOn(m_ports[0]) == 0; ++tries) {
        const auto onNode1 = std::find_if(m_holders.begin(), m_holders.end(),
                                          [this](LeaseHolder *h) { return h->holds() && h->port() == m_ports[1]; });
        if (onNode1 == m_holders.end())
            return false;
        (*onNode1)->giveUp();
        (*onNode1)->want();
        if (!QTest::qWaitFor([this] { return holding() == seats; }, 10000))
            return false;
    }
    return holdingOn(m_ports[0]) > 0;
}

// A client learns of a closed connection only when its event is handled: an
// excess seen once is looked at again after the pending events, and counts
// only if the extra holders still hold then.
void ClusterTest::sample()
{
    ++m_samples;
    if (holding() + m_borrowed <= seats)
        return;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    if (holding() + m_borrowed > seats) {
        ++m_violations;
        qWarning() << "Over-grant:" << holding() << "clients hold a seat and" << m_borrowed << "are lent, of" << seats;
    }
}

// The README's HAProxy configuration, on the test's ports: a client takes a
// seat through it, and its health check finds both nodes holding their lease.
void ClusterTest::theExampleLoadBalancerReachesTheNodes()
{
    QFile example(QStringLiteral(NIVRA_SOURCE_DIR "/examples/cluster/haproxy.cfg"));
    QVERIFY(example.open(QIODevice::ReadOnly));
    const quint16 front = freePort();
    QString configuration = QString::fromUtf8(example.readAll());
    configuration.replace(QStringLiteral("127.0.0.1:8470"), QStringLiteral("127.0.0.1:%1").arg(front))
        .replace(QStringLiteral("127.0.0.1:8471"), QStringLiteral("127.0.0.1:%1").arg(m_ports[0]))
        .replace(QStringLiteral("127.0.0.1:8472"), QStringLiteral("127.0.0.1:%1").arg(m_ports[1]))
        .replace(QStringLiteral("global\n"), QStringLiteral("global\n    stats socket %1 level operator\n").arg(m_scratch.filePath(QStringLiteral("haproxy.sock"))));
    const QString configurationPath = m_scratch.filePath(QStringLiteral("haproxy.cfg"));
    QFile adapted(configurationPath);
    QVERIFY(adapted.open(QIODevice::WriteOnly) && adapted.write(configuration.toUtf8()) > 0);
    adapted.close();

    QProcess haproxy;
    haproxy.setProcessChannelMode(QProcess::MergedChannels);
    haproxy.start(QStringLiteral("haproxy"), {QStringLiteral("-db"), QStringLiteral("-f"), configurationPath});
    QVERIFY2(haproxy.waitForStarted(), "haproxy is not installed (scripts/setup.sh test)");
    LeaseHolder client({front}, 0, product, QStringLiteral("1.0"));
    client.want();
    QTRY_VERIFY2_WITH_TIMEOUT(client.holds(), haproxy.readAll().constData(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(clusterSeatsInUse(m_ports[0]), 1, 5000);
    // The node sees the client's own address, not the balancer's.
    QJsonArray clients;
    for (quint16 port : m_ports) {
        for (const QJsonValue client : statusOf(port).value(QStringLiteral("clients")).toArray())
            clients.append(client);
    }
    QVERIFY2(clients.size() == 1, QJsonDocument(clients).toJson().constData());
    QCOMPARE(clients.first()[QStringLiteral("ip")].toString(), QStringLiteral("127.0.0.1"));
    // A connection from the balancer's address without the header is refused.
    QTcpSocket unnamed;
    unnamed.bind(QHostAddress(QStringLiteral("127.0.0.2")));
    unnamed.connectToHost(QHostAddress::LocalHost, m_ports[0]);
    QVERIFY(unnamed.waitForConnected(5000));
    unnamed.write("GET /status.json HTTP/1.1\r\n\r\n");
    QVERIFY(unnamed.state() == QAbstractSocket::UnconnectedState || unnamed.waitForDisconnected(5000));
    QVERIFY(unnamed.readAll().isEmpty());
    QVERIFY(m_nodes[0]->waitForLog(QStringLiteral("Error reading request: no PROXY header from a trusted proxy (from 127.0.0.2)")) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(haproxyServersUp(m_scratch.filePath(QStringLiteral("haproxy.sock"))) == 2, 10000);
    client.giveUp();
    QTRY_COMPARE_WITH_TIMEOUT(clusterSeatsInUse(m_ports[0]), 0, 5000);
    // The names a client gives travel with its seat record to every node.
    HttpClient named;
    QVERIFY(leaseAs(named, front, product, QStringLiteral("1.0"), QStringLiteral("ana"), QStringLiteral("ws-7")));
    // Each node reads the cluster's seats once a second.
    const auto holdersOn = [](quint16 port) {
        return statusOf(port).value(QStringLiteral("cluster")).toObject().value(QStringLiteral("holders")).toArray();
    };
    for (quint16 port : m_ports) {
        QTRY_COMPARE_WITH_TIMEOUT(holdersOn(port).size(), 1, 5000);
        const QJsonArray holders = holdersOn(port);
        QCOMPARE(holders.first()[QStringLiteral("user")].toString(), QStringLiteral("ana"));
        QCOMPARE(holders.first()[QStringLiteral("host")].toString(), QStringLiteral("ws-7"));
    }
    named.close();
    QTRY_COMPARE_WITH_TIMEOUT(clusterSeatsInUse(m_ports[0]), 0, 5000);
    haproxy.terminate();
    QVERIFY(haproxy.waitForFinished(5000));
}

// What the client tool prints for an administrator's removal of user's leases.
QString ClusterTest::removeUser(quint16 port, const QString &user)
{
    const QString tokenFile = m_scratch.filePath(QStringLiteral("token"));
    writeFile(tokenFile, adminToken + "\n");
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(QStringLiteral(NIVRALIC_CLIENT_PATH), {QStringLiteral("remove"), QStringLiteral("127.0.0.1:%1").arg(port),
                                                        QStringLiteral("--user"), user, QStringLiteral("--token-file"),
                                                        tokenFile});
    if (!client.waitForFinished(10000) || client.exitCode() != 0)
        return QStringLiteral("failed: ") + QString::fromUtf8(client.readAll());
    return QString::fromUtf8(client.readAll());
}

// An administrator asks node 0 to remove a user whose seat node 1 holds:
// node 0 says it passed the request on, and node 1 ends the lease.
void ClusterTest::aRemovalReachesTheHoldingNode()
{
    HttpClient far;
    QVERIFY(leaseAs(far, m_ports[1], product, QStringLiteral("1.0"), QStringLiteral("far-user"), QStringLiteral("ws-9")));
    QTRY_COMPARE_WITH_TIMEOUT(clusterSeatsInUse(m_ports[0]), 1, 5000);
    QCOMPARE(removeUser(m_ports[0], QStringLiteral("far-user")), QStringLiteral("0 leases removed\nasked node node-1 to end 1 lease\n"));
    QVERIFY(far.waitForClose(5000));
    QVERIFY(m_nodes[1]->waitForLog(QStringLiteral("from node node-0: remove user far-user, hold-off 0 s: 1 lease removed")) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(clusterSeatsInUse(m_ports[0]), 0, 5000);
}

// A cap per user counts the seats the user holds on the other node too; the
// nodes' pages warn while their policies differ.
void ClusterTest::thePolicyCountsTheSeatsOfEveryNode()
{
    QVERIFY(writePolicy(0, "MAX 1 * USER\n", 1));
    QVERIFY(writePolicy(1, "MAX 1 * USER\n", 1));
    HttpClient first;
    QCOMPARE(seatAnswerAs(first, m_ports[1], product, QStringLiteral("1.0"), QStringLiteral("ann"), QStringLiteral("ws-1")), QString());
    QTRY_COMPARE_WITH_TIMEOUT(clusterSeatsInUse(m_ports[0]), 1, 5000);
    HttpClient second;
    QCOMPARE(seatAnswerAs(second, m_ports[0], product, QStringLiteral("1.0"), QStringLiteral("ann"), QStringLiteral("ws-2")),
             QStringLiteral("Over a limit of the policy, line 1: MAX 1 * USER"));
    HttpClient other;
    QCOMPARE(seatAnswerAs(other, m_ports[0], product, QStringLiteral("1.0"), QStringLiteral("bob"), QStringLiteral("ws-3")), QString());

    QVERIFY(writePolicy(1, "MAX 2 * USER\n", 1));
    QTRY_VERIFY_WITH_TIMEOUT(fetch(m_ports[0], "/").body.contains("id=\"cluster-policy-warning\""), 10000);
    // Rules for everyone again, the same on both nodes: no warning.
    QVERIFY(writePolicy(0, "# none\n", 0));
    QVERIFY(writePolicy(1, "# none\n", 0));
    QTRY_VERIFY_WITH_TIMEOUT(!fetch(m_ports[0], "/").body.contains("id=\"cluster-policy-warning\""), 10000);
    first.close();
    other.close();
    QTRY_COMPARE_WITH_TIMEOUT(clusterSeatsInUse(m_ports[0]), 0, 5000);
}

// Waiters on both nodes are served in the order they came, newcomers on
// either node wait their turn, and the license's five seats are never
// exceeded in etcd.
void ClusterTest::oneLineAcrossTheNodes()
{
    const QString version = QStringLiteral("1.0");
    std::vector<std::unique_ptr<HttpClient>> holders;
    for (int i = 0; i < seats; ++i) {
        holders.push_back(std::make_unique<HttpClient>());
        QCOMPARE(seatAnswerAs(*holders.back(), m_ports[i % 2], product, version, QStringLiteral("h%1").arg(i), QStringLiteral("ws")), QString());
    }
    // w0 on node 0, w1 on node 1, w2 on node 0; each seen by both nodes
    // (a reading of the cluster a second) before the next one comes.
    HttpClient waiters[3];
    for (int i = 0; i < 3; ++i) {
        const int node = i % 2;
        const int from = m_nodes[node]->log().size();
        QVERIFY(sendAcquireAs(waiters[i], m_ports[node], product, version, QStringLiteral("w%1").arg(i), QStringLiteral("ws"), 60));
        QVERIFY(m_nodes[node]->waitForLog(QStringLiteral("Waiting in line for Cluster CAD 1.0"), 5000, from) >= 0);
        QTest::qWait(2 * 1000);
    }
    // Each seat frees on the node where the next waiter is not: h1 on node 1
    // for w0, h0 on node 0 for w1, h3 on node 1 for w2.
    const int released[3] = {1, 0, 3};
    for (int turn = 0; turn < 3; ++turn) {
        holders[released[turn]]->close();
        QCOMPARE(seatAnswer(waiters[turn], 10000), QString());
        // The others still wait; a newcomer on either node is denied.
        for (int later = turn + 1; later < 3; ++later)
            QCOMPARE(seatAnswer(waiters[later], 100), QStringLiteral("no answer"));
        HttpClient newcomer;
        QCOMPARE(seatAnswerAs(newcomer, m_ports[(turn + 1) % 2], product, version, QStringLiteral("new"), QStringLiteral("ws")),
                 QStringLiteral("All relevant licenses for Cluster CAD of version 1.0 are already taken."));
        QCOMPARE(m_etcd.countKeys(seatPrefix), seats);
    }
    for (HttpClient &waiter : waiters)
        waiter.close();
    holders.clear();
    QTRY_COMPARE_WITH_TIMEOUT(m_etcd.countKeys(seatPrefix), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_etcd.countKeys(QStringLiteral("/nivralic-test/queue/")), 0, 10000);
}

void ClusterTest::twentyClientsShareFiveSeats()
{
    for (LeaseHolder *holder : qAsConst(m_holders))
        holder->want();
    QTRY_COMPARE_WITH_TIMEOUT(holding(), seats, 15000);
    QTest::qWait(2000);
    QCOMPARE(holding(), seats);
    QCOMPARE(m_grants, seats);

    for (quint16 port : m_ports)
        QTRY_COMPARE_WITH_TIMEOUT(clusterSeatsInUse(port), seats, 5000);
    const QByteArray page = withoutCellLabels(fetch(m_ports[1], "/").body);
    QVERIFY(page.contains("id=\"cluster-seats\""));
    QVERIFY(page.contains("<tr><td>CAD-5</td><td>5</td><td>5</td><td>0</td></tr>"));
    QVERIFY(!page.contains("cluster-digest-warning"));
    const QJsonArray nodes = statusOf(m_ports[0]).value(QStringLiteral("cluster")).toObject().value(QStringLiteral("nodes")).toArray();
    QCOMPARE(nodes.size(), 2);
    QCOMPARE(m_etcd.countKeys(seatPrefix), seats);
    // Either node lists every holder of the pool, with the node that serves it.
    const QJsonArray holders =
        statusOf(m_ports[1]).value(QStringLiteral("cluster")).toObject().value(QStringLiteral("holders")).toArray();
    QCOMPARE(holders.size(), seats);
    for (const QJsonValue holder : holders) {
        QCOMPARE(holder[QStringLiteral("license")].toString(), licenseId);
        QVERIFY(holder[QStringLiteral("node")].toString().startsWith(QLatin1String("node-")));
        QCOMPARE(holder[QStringLiteral("client")].toString(), QStringLiteral("127.0.0.1"));
    }
    // The client tool shows the same.
    QProcess client;
    client.start(QStringLiteral(NIVRALIC_CLIENT_PATH), {QStringLiteral("status"), QStringLiteral("127.0.0.1:%1").arg(m_ports[0])});
    QVERIFY(client.waitForFinished(10000));
    const QString printed = QString::fromUtf8(client.readAllStandardOutput());
    QVERIFY2(printed.contains(QLatin1String("cluster: this node is node-0, granting")), qPrintable(printed));
    QVERIFY2(QRegularExpression(QStringLiteral("\\nCAD-5 +5 +5 +0\\n")).match(printed).hasMatch(), qPrintable(printed));

    const auto denied = std::find_if(m_holders.begin(), m_holders.end(), [](LeaseHolder *h) { return !h->holds(); });
    QVERIFY((*denied)->lastDenial().contains(QLatin1String("are already taken")));

    // A denial reads the seats once and writes nothing (a reading of the
    // directory or a renewal may fall into the loop).
    const QString requests = QStringLiteral("nivralic_etcd_request_duration_seconds_count");
    const double before = sampleValue(metricsOf(m_ports[1]), requests);
    for (int i = 0; i < 50; ++i) {
        HttpClient http;
        ParsedResponse answer;
        QVERIFY(acquire(http, m_ports[1], product, QStringLiteral("1.0"), answer));
        QVERIFY2(answer.body.contains("are already taken"), answer.body.constData());
    }
    QVERIFY(sampleValue(metricsOf(m_ports[1]), requests) - before < 50 + 20);
}

// A node given another CA than the one that issued the members'
// certificates: it says why it cannot join and grants nothing.
void ClusterTest::aNodeThatDoesNotTrustTheMembersDoesNotJoin()
{
    Daemon stranger;
    TestPki otherPki;
    QString error;
    QVERIFY2(otherPki.create(stranger.path(QString()), error), qPrintable(error));
    const quint16 port = freePort();
    stranger.writeConfig(port, false, QStringLiteral("127.0.0.1"),
                         QStringLiteral("clusterEndpoints=%1\nclusterPrefix=/nivralic-test\nnodeName=stranger\n"
                                        "clusterCA=%2\nclusterCert=%3\nclusterKey=%4\n")
                             .arg(m_etcd.endpoints(), otherPki.caCertificate, otherPki.clientCertificate, otherPki.clientKey)
                             .toUtf8());
    stranger.writeLicenseFile(QStringLiteral("cad.lic"), {licenseEntity(licenseId, product, QStringLiteral("1"), seats)});
    QVERIFY(stranger.start());
    QVERIFY2(stranger.waitForLog(QStringLiteral("Cluster: node 'stranger' cannot join: "), 10000) >= 0, qPrintable(stranger.log()));
    QVERIFY2(stranger.log().contains(QLatin1String("TLS handshake failed")), qPrintable(stranger.log()));
    HttpClient client;
    ParsedResponse answer;
    QVERIFY(acquire(client, port, product, QStringLiteral("1.0"), answer));
    QVERIFY2(answer.body.contains("lost contact with its cluster"), answer.body.constData());
}

// Both nodes, and the command an administrator gives the vendor, name the
// cluster by one id; a file bound to it loads on each node.
void ClusterTest::oneBoundFileServesEveryNode()
{
    QString printed[2];
    for (int i = 0; i < 2; ++i)
        QCOMPARE(runDaemon({QStringLiteral("--server-id"), QStringLiteral("-c"), m_nodes[i]->iniPath()}, printed[i]), 0);
    const QString id = printed[0].trimmed();
    QCOMPARE(id.size(), 32);
    QCOMPARE(printed[1], printed[0]);
    QJsonObject bound{{QStringLiteral("version"), QStringLiteral("1.0")},
                      {QStringLiteral("servers"), QJsonArray{id}},
                      {QStringLiteral("licenses"), QJsonArray{licenseEntity(QStringLiteral("BOUND-1"), QStringLiteral("Bound"),
                                                                            QStringLiteral("1"), 1)}}};
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(statusOf(m_ports[i]).value(QStringLiteral("serverId")).toString(), id);
        writeFile(QDir(m_nodes[i]->licenseDir()).filePath(QStringLiteral("bound.lic")), QJsonDocument(bound).toJson());
    }
    for (int i = 0; i < 2; ++i) {
        const quint16 port = m_ports[i];
        QTRY_VERIFY_WITH_TIMEOUT(QJsonDocument(statusOf(port).value(QStringLiteral("licenses")).toArray()).toJson().contains("BOUND-1"),
                                 10000);
        QVERIFY(statusOf(port).value(QStringLiteral("rejectedFiles")).toArray().isEmpty());
    }
    for (int i = 0; i < 2; ++i)
        QVERIFY(QFile::remove(QDir(m_nodes[i]->licenseDir()).filePath(QStringLiteral("bound.lic"))));

    // A node that starts while etcd does not answer loads the file once it does.
    TcpRelay relay(m_etcd.clientPorts().first());
    relay.cut();
    Daemon late;
    const quint16 latePort = freePort();
    late.writeConfig(latePort, false, QStringLiteral("127.0.0.1"),
                     QStringLiteral("clusterEndpoints=%1://127.0.0.1:%2\nclusterPrefix=/nivralic-test\nnodeName=late\n")
                             .arg(m_etcd.scheme())
                             .arg(relay.port())
                             .toUtf8()
                         + m_etcd.clientTlsIni());
    writeFile(QDir(late.licenseDir()).filePath(QStringLiteral("bound.lic")), QJsonDocument(bound).toJson());
    QVERIFY(late.start());
    QVERIFY(late.waitForListening());
    const QJsonObject before = statusOf(latePort);
    QVERIFY(before.value(QStringLiteral("serverId")).isNull());
    QCOMPARE(before.value(QStringLiteral("rejectedFiles")).toArray().at(0)[QStringLiteral("reason")].toString(),
             QStringLiteral("License file is bound to servers, and this server's id is not known"));
    relay.restore();
    QVERIFY2(late.waitForLog(QStringLiteral("name this cluster as '%1'; reading them again").arg(id), 10000) >= 0,
             qPrintable(late.log()));
    QTRY_VERIFY_WITH_TIMEOUT(statusOf(latePort).value(QStringLiteral("rejectedFiles")).toArray().isEmpty(), 10000);
    QCOMPARE(statusOf(latePort).value(QStringLiteral("serverId")).toString(), id);
    late.sendSignal(SIGTERM);
    QCOMPARE(late.waitForExit(), 0);
}

// A second daemon configured with node 1's name: it says so and grants no
// seat of the pool, and node 1's record stays node 1's, also after the twin
// stops.
void ClusterTest::aNodeWithATakenNameDoesNotJoin()
{
    Daemon twin;
    const quint16 twinPort = freePort();
    twin.writeConfig(twinPort, false, QStringLiteral("127.0.0.1"),
                     QStringLiteral("clusterEndpoints=%1\nclusterPrefix=/nivralic-test\nnodeName=node-1\n")
                             .arg(m_etcd.endpoints())
                             .toUtf8()
                         + m_etcd.clientTlsIni());
    twin.writeLicenseFile(QStringLiteral("cad.lic"), {licenseEntity(licenseId, product, QStringLiteral("1"), seats)});
    QVERIFY(twin.start());
    QVERIFY2(twin.waitForLog(QStringLiteral("does not join: another live node, at 127.0.0.1:%1").arg(m_ports[1]), 10000) >= 0,
             qPrintable(twin.log()));
    QVERIFY(twin.log().contains(QLatin1String("Give each node a nodeName of its own")));
    HttpClient client;
    ParsedResponse answer;
    QVERIFY(acquire(client, twinPort, product, QStringLiteral("1.0"), answer));
    QVERIFY2(answer.body.contains("lost contact with its cluster"), answer.body.constData());

    twin.sendSignal(SIGTERM);
    QCOMPARE(twin.waitForExit(), 0);
    const QJsonArray nodes = statusOf(m_ports[0]).value(QStringLiteral("cluster")).toObject().value(QStringLiteral("nodes")).toArray();
    QStringList published;
    for (const QJsonValue &node : nodes)
        published << node[QStringLiteral("name")].toString() + QLatin1Char('@') + node[QStringLiteral("address")].toString();
    QCOMPARE(published, QStringList({QStringLiteral("node-0@127.0.0.1:%1").arg(m_ports[0]),
                                     QStringLiteral("node-1@127.0.0.1:%1").arg(m_ports[1])}));
    QCOMPARE(holding(), seats);
}

void ClusterTest::seatsOfAKilledNodeComeBackWithinTheLeaseTtl()
{
    const int victim = holdingOn(m_ports[0]) >= holdingOn(m_ports[1]) ? 0 : 1;
    const int survivor = 1 - victim;
    QVERIFY(holdingOn(m_ports[victim]) > 0);
    const int grantsBefore = m_grants;
    QElapsedTimer sinceKill;
    m_nodes[victim]->sendSignal(SIGKILL);
    sinceKill.start();
    QVERIFY(m_nodes[victim]->waitForExit(5000) != 0);
    QTRY_COMPARE_WITH_TIMEOUT(holdingOn(m_ports[victim]), 0, 3000);

    QTRY_COMPARE_WITH_TIMEOUT(holdingOn(m_ports[survivor]), seats, leaseTtlMs + 5000);
    const qint64 backAfterMs = sinceKill.elapsed();
    qInfo() << "Seats of the killed node were taken on the other node after" << backAfterMs << "ms";
    QVERIFY2(backAfterMs <= leaseTtlMs + 2000, qPrintable(QString::number(backAfterMs)));
    QVERIFY(m_grants > grantsBefore);

    QVERIFY(restartNode(victim));
}

// Five holders of resumable leases on one node and fifteen newcomers asking
// both nodes: the node is killed, and each holder resumes its very seat on
// the other node at once, while the newcomers are still denied, then and
// after the dead node's lease has run out.
void ClusterTest::resumableLeasesMoveToTheOtherNodeWhenTheirNodeDies()
{
    for (LeaseHolder *holder : qAsConst(m_holders))
        holder->giveUp();
    QTRY_COMPARE_WITH_TIMEOUT(m_etcd.countKeys(seatPrefix), 0, leaseTtlMs);
    const int victim = 0;
    const int survivor = 1;
    const QList<LeaseHolder *> resumers = m_holders.mid(0, seats);
    const QList<LeaseHolder *> newcomers = m_holders.mid(seats);
    for (LeaseHolder *holder : resumers) {
        holder->setResumable(true);
        holder->askFirst(victim);
        holder->want();
    }
    QTRY_COMPARE_WITH_TIMEOUT(holdingOn(m_ports[victim]), seats, 10000);
    // The node knew the cluster's resume key from its start on.
    QVERIFY(std::all_of(resumers.begin(), resumers.end(), [](LeaseHolder *h) { return h->hasResumeToken(); }));
    for (LeaseHolder *holder : newcomers)
        holder->want();
    QTest::qWait(1500);
    const auto newcomersHolding = [&] {
        return std::count_if(newcomers.begin(), newcomers.end(), [](LeaseHolder *h) { return h->holds(); });
    };
    QCOMPARE(newcomersHolding(), 0);

    m_nodes[victim]->sendSignal(SIGKILL);
    QVERIFY(m_nodes[victim]->waitForExit(5000) != 0);
    QTRY_COMPARE_WITH_TIMEOUT(holdingOn(m_ports[survivor]), seats, 5000);
    QList<qint64> resumeMs;
    for (LeaseHolder *holder : resumers) {
        QVERIFY(holder->holds());
        resumeMs << holder->lastResumeMs();
    }
    std::sort(resumeMs.begin(), resumeMs.end());
    qInfo() << "From the lost connection to the resumed seat, ms:" << resumeMs;
    QVERIFY2(resumeMs.first() >= 0 && resumeMs.last() < 2000, qPrintable(QString::number(resumeMs.last())));
    QCOMPARE(newcomersHolding(), 0);
    QCOMPARE(m_etcd.countKeys(seatPrefix), seats);
    // The keys hang on the survivor's lease now: the dead node's expiry frees none.
    QTest::qWait(leaseTtlMs + 2000);
    QCOMPARE(newcomersHolding(), 0);
    QCOMPARE(holdingOn(m_ports[survivor]), seats);

    QVERIFY(restartNode(victim));
    // Back to the plain clients the slots after this one expect.
    for (LeaseHolder *holder : resumers) {
        holder->giveUp();
        holder->setResumable(false);
        holder->want();
    }
    QTRY_COMPARE_WITH_TIMEOUT(holding(), seats, 15000);
}

namespace {

// A protocol 2 acquire that borrows a seat for an hour as user on node port:
// its certificate, or empty when none was lent.
QString borrowOn(quint16 port, const QString &user)
{
    HttpClient client;
    if (!client.connectTo(port))
        return QString();
    const QJsonObject body{{"protocol", "2"},        {"product", product}, {"version", "1.0"},
                           {"releaseDate", "2026-01-01"}, {"sessionToken", "t"}, {"user", user},
                           {"host", "laptop-" + user}, {"borrow", 3600}};
    client.send(httpRequest("POST", "/licenses/acquire", QJsonDocument(body).toJson(QJsonDocument::Compact)));
    ParsedResponse response;
    if (!client.readResponse(response))
        return QString();
    return QJsonDocument::fromJson(response.body).object().value(QStringLiteral("borrowCertificate")).toString();
}

} // namespace

// A seat borrowed on one node stays out when that node is killed: once the
// dead node's lease has run out its other seats come back, the borrowed one
// does not, until it is returned on the other node. A borrow the other
// node's policy keeps short is swept at its end. The sampler counts the
// borrowed seats throughout.
void ClusterTest::aBorrowedSeatOutlivesTheNodeThatLentIt()
{
    for (LeaseHolder *holder : qAsConst(m_holders))
        holder->giveUp();
    QTRY_COMPARE_WITH_TIMEOUT(m_etcd.countKeys(seatPrefix), 0, leaseTtlMs);
    const int lender = 0;
    const int survivor = 1;
    QVERIFY(writePolicy(lender, "BORROW 1h *\n", 1));
    QVERIFY(writePolicy(survivor, "BORROW 3s *\n", 1));
    m_borrowed = 2;
    const QString certificate = borrowOn(m_ports[lender], QStringLiteral("roamer"));
    QVERIFY(!certificate.isEmpty());
    QVERIFY(!borrowOn(m_ports[survivor], QStringLiteral("visitor")).isEmpty());
    QCOMPARE(m_etcd.countKeys(seatPrefix), 2);
    // Any node sweeps the short one at its end.
    QTRY_COMPARE_WITH_TIMEOUT(m_etcd.countKeys(seatPrefix), 1, 8000);
    m_borrowed = 1;
    QVERIFY(m_nodes[survivor]->waitForLog(QStringLiteral("Release seat from license '%1'").arg(licenseId), 5000) >= 0);

    for (LeaseHolder *holder : qAsConst(m_holders))
        holder->want();
    QTRY_COMPARE_WITH_TIMEOUT(holding(), seats - 1, 15000);
    m_nodes[lender]->sendSignal(SIGKILL);
    QVERIFY(m_nodes[lender]->waitForExit(5000) != 0);
    // Past the dead node's lease: its held seats came back, the lent one did not.
    QTest::qWait(leaseTtlMs + 3000);
    QTRY_COMPARE_WITH_TIMEOUT(holding(), seats - 1, 10000);
    QCOMPARE(m_etcd.countKeys(seatPrefix), seats);
    QCOMPARE(clusterSeatsInUse(m_ports[survivor]), seats);
    // The survivor lists the seat its dead neighbour lent, with its end.
    const QJsonArray holders =
        statusOf(m_ports[survivor]).value(QStringLiteral("cluster")).toObject().value(QStringLiteral("holders")).toArray();
    const auto lent = std::find_if(holders.begin(), holders.end(), [](const QJsonValue &holder) {
        return holder.toObject().value(QStringLiteral("user")).toString() == QLatin1String("roamer");
    });
    QVERIFY(lent != holders.end());
    const QJsonObject lentSeat = lent->toObject();
    QCOMPARE(lentSeat.value(QStringLiteral("node")).toString(), QStringLiteral("node-%1").arg(lender));
    const QString lentUntil = lentSeat.value(QStringLiteral("borrowedUntil")).toString();
    QVERIFY(QDateTime::fromString(lentUntil, Qt::ISODate) > QDateTime::currentDateTimeUtc().addSecs(3000));
    // An administrator's removal keeps it and says so, asking no node.
    QCOMPARE(removeUser(m_ports[survivor], QStringLiteral("roamer")),
             QStringLiteral("0 leases removed\nkept lease %1 of license %2, borrowed by roamer on laptop-roamer until %3: "
                            "A borrowed seat cannot be taken back before its end: its holder may be offline.\n")
                 .arg(lentSeat.value(QStringLiteral("leaseId")).toString(), licenseId, lentUntil));
    QCOMPARE(m_etcd.countKeys(seatPrefix), seats);

    HttpClient giver;
    QVERIFY(giver.connectTo(m_ports[survivor]));
    giver.send(httpRequest("POST", "/licenses/return",
                           QJsonDocument(QJsonObject{{"borrowCertificate", certificate}}).toJson(QJsonDocument::Compact)));
    ParsedResponse returned;
    QVERIFY(giver.readResponse(returned));
    QVERIFY2(returned.statusLine.contains(QStringLiteral("200")), returned.body.constData());
    m_borrowed = 0;
    QTRY_COMPARE_WITH_TIMEOUT(holding(), seats, 10000);

    QVERIFY(restartNode(lender));
    QVERIFY(writePolicy(lender, "# none\n", 0));
    QVERIFY(writePolicy(survivor, "# none\n", 0));
}

namespace {

// The leases a daemon's status lists.
int clientsOf(quint16 port)
{
    return statusOf(port).value(QStringLiteral("clients")).toArray().size();
}

// What the client library told a test of its leases, from its own thread.
struct LibraryEvents {
    std::mutex mutex;
    QStringList told;
    QList<qint64> resumedAtMs;

    static void record(nivralic_lease *, nivralic_event event, int code, const char *message, void *self)
    {
        auto *events = static_cast<LibraryEvents *>(self);
        const std::lock_guard<std::mutex> locker(events->mutex);
        events->told << QStringLiteral("%1 %2 %3").arg(event).arg(QLatin1String(nivralic_code_name(code)), message);
        if (event == NIVRALIC_EVENT_RESUMED)
            events->resumedAtMs << QDateTime::currentMSecsSinceEpoch();
    }
    int resumed()
    {
        const std::lock_guard<std::mutex> locker(mutex);
        return resumedAtMs.size();
    }
};

} // namespace

// One process holds five seats on one node through the client library; the
// node is killed, and the library resumes every lease on the other node,
// while fifteen newcomers asking both nodes are still denied.
void ClusterTest::theClientLibraryMovesItsLeasesWhenTheirNodeDies()
{
    for (LeaseHolder *holder : qAsConst(m_holders))
        holder->giveUp();
    QTRY_COMPARE_WITH_TIMEOUT(m_etcd.countKeys(seatPrefix), 0, leaseTtlMs);
    const int victim = 1;
    const int survivor = 0;
    const QByteArray servers = QStringLiteral("127.0.0.1:%1,127.0.0.1:%2").arg(m_ports[victim]).arg(m_ports[survivor]).toUtf8();
    char error[256] = {};
    nivralic_client *client = nivralic_client_new(servers.constData(), error, sizeof error);
    QVERIFY2(client, error);
    LibraryEvents events;
    nivralic_options options = {};
    options.callback = &LibraryEvents::record;
    options.user_data = &events;
    // The leases call back into events: they go before it does, whatever fails.
    std::vector<nivralic_lease *> leases;
    const auto releaseAll = qScopeGuard([&] {
        for (nivralic_lease *lease : leases)
            nivralic_release(lease);
        nivralic_client_free(client);
    });
    for (int i = 0; i < seats; ++i) {
        nivralic_lease *lease = nullptr;
        QCOMPARE(nivralic_code_name(nivralic_acquire(client, product.toUtf8().constData(), "1.0", &options, &lease)),
                 "ok");
        leases.push_back(lease);
    }
    QCOMPARE(clientsOf(m_ports[victim]), seats);
    const QList<LeaseHolder *> newcomers = m_holders.mid(0, clients - seats);
    for (LeaseHolder *holder : newcomers)
        holder->want();

    const qint64 killedAt = QDateTime::currentMSecsSinceEpoch();
    m_nodes[victim]->sendSignal(SIGKILL);
    QVERIFY(m_nodes[victim]->waitForExit(5000) != 0);
    QTRY_COMPARE_WITH_TIMEOUT(events.resumed(), seats, 10000);
    QList<qint64> resumeMs;
    for (qint64 at : events.resumedAtMs)
        resumeMs << at - killedAt;
    std::sort(resumeMs.begin(), resumeMs.end());
    qInfo() << "From the killed node to the resumed seat, ms:" << resumeMs;
    QVERIFY2(resumeMs.last() < 2000, qPrintable(events.told.join('\n')));
    QCOMPARE(events.told.first(), QStringLiteral("1 ok 127.0.0.1:%1").arg(m_ports[survivor]));
    QCOMPARE(clientsOf(m_ports[survivor]), seats);
    QTest::qWait(1500);
    QCOMPARE(std::count_if(newcomers.begin(), newcomers.end(), [](LeaseHolder *h) { return h->holds(); }), 0);
    for (nivralic_lease *lease : std::exchange(leases, {}))
        QCOMPARE(nivralic_code_name(nivralic_release(lease)), "ok");

    QVERIFY(restartNode(victim));
    for (LeaseHolder *holder : qAsConst(m_holders))
        holder->want();
    QTRY_COMPARE_WITH_TIMEOUT(holding(), seats, 15000);
}

void ClusterTest::losingQuorumStopsGrantingAndEndsLeasesInTime()
{
    // One member of three gone: etcd keeps its quorum, a seat given back is granted again.
    m_etcd.stopMember(0);
    int grantsBefore = m_grants;
    someHolder()->giveUp();
    QTRY_COMPARE_WITH_TIMEOUT(holding(), seats, 10000);
    QCOMPARE(m_grants, grantsBefore + 1);

    // Two gone: no quorum. No seat is granted, and both nodes end their
    // leases before etcd could let the seats expire.
    const int logFrom[2] = {static_cast<int>(m_nodes[0]->log().size()), static_cast<int>(m_nodes[1]->log().size())};
    QElapsedTimer sinceStop;
    sinceStop.start();
    m_etcd.stopMember(1);
    // A leader left alone renews leases until it finds it lost its quorum and
    // steps down: the nodes' time counts from the last renewal etcd grants.
    QTRY_VERIFY_WITH_TIMEOUT(!m_etcd.memberHasLeader(2), 10000);
    QElapsedTimer sinceQuorumLost;
    sinceQuorumLost.start();
    qInfo() << "The last member had no leader" << sinceStop.elapsed() << "ms after the second stop";
    grantsBefore = m_grants;
    someHolder()->giveUp();
    QTRY_COMPARE_WITH_TIMEOUT(holding(), 0, leaseTtlMs);
    const qint64 endedAfterMs = sinceQuorumLost.elapsed();
    qInfo() << "Without quorum, the nodes ended their leases after" << endedAfterMs << "ms";
    QVERIFY(endedAfterMs < leaseTtlMs);
    // A node whose leases held no seat may reach its own deadline a little later.
    for (int i = 0; i < 2; ++i) {
        const int left = static_cast<int>(leaseTtlMs - sinceQuorumLost.elapsed());
        QVERIFY(m_nodes[i]->waitForLog(QStringLiteral("stops granting"), qMax(0, left), logFrom[i]) >= 0);
    }
    QTest::qWait(1500);
    QCOMPARE(m_grants, grantsBefore);
    const bool toldWhy = std::any_of(m_holders.begin(), m_holders.end(), [](LeaseHolder *h) {
        return h->lastDenial().contains(QLatin1String("lost contact with its cluster"));
    });
    QVERIFY(toldWhy);

    // The members come back: the nodes join with fresh leases and the seats are taken again.
    QVERIFY(m_etcd.startMember(0));
    QVERIFY(m_etcd.startMember(1));
    for (int i = 0; i < 2; ++i)
        QVERIFY(m_nodes[i]->waitForLog(QStringLiteral("joined the cluster"), 30000, logFrom[i]) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(holding(), seats, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(m_etcd.countKeys(seatPrefix), seats, 5000);
    // The watch of the seats ended with the quorum (a member without a
    // leader ends it too) and is back.
    for (int i = 0; i < 2; ++i)
        QVERIFY(m_nodes[i]->waitForLog(QStringLiteral("watching the seats in etcd again"), 10000, logFrom[i]) >= 0);

    // The loss shows in the metrics, and they pass Prometheus' checker.
    const QByteArray metrics = metricsOf(m_ports[0]);
    QCOMPARE(sampleValue(metrics, QStringLiteral("nivralic_cluster_lease_held")), 1.0);
    QCOMPARE(sampleValue(metrics, QStringLiteral("nivralic_cluster_lease_losses_total")), 1.0);
    QVERIFY(sampleValue(metrics, QStringLiteral("nivralic_etcd_request_failures_total")) > 0);
    QVERIFY(sampleValue(metrics, QStringLiteral("nivralic_etcd_request_duration_seconds_count")) > 0);
    QVERIFY(sampleValue(metrics, QStringLiteral("nivralic_denials_total{reason=\"cluster_unavailable\",product=\"Cluster CAD\"}")) > 0);
    const QString complaints = promtoolComplaints(metrics);
    QVERIFY2(complaints.isEmpty(), qPrintable(complaints));
    const QString lostSeats = QStringLiteral("nivralic_releases_total{cause=\"cluster_lease_lost\"}");
    QCOMPARE(sampleValue(metrics, lostSeats) + sampleValue(metricsOf(m_ports[1]), lostSeats), double(seats - 1));
}

// Node 0 cut off from etcd while etcd and node 1 run on: node 0 ends its
// leases before its etcd lease can expire, and only then do its seats move to
// node 1.
void ClusterTest::aPartitionedNodeEndsItsLeasesBeforeItsSeatsMove()
{
    QVERIFY(moveSomeSeatsToNode0());
    const int heldByNode0 = holdingOn(m_ports[0]);
    QVERIFY(heldByNode0 > 0);

    qint64 lastEndedOnNode0 = -1;
    qint64 firstRegrant = -1;
    QElapsedTimer sinceCut;
    QList<QMetaObject::Connection> watches;
    for (LeaseHolder *holder : qAsConst(m_holders)) {
        const bool onNode0 = holder->holds() && holder->port() == m_ports[0];
        if (onNode0)
            watches << connect(holder, &LeaseHolder::lost, this, [&] { lastEndedOnNode0 = sinceCut.elapsed(); });
        watches << connect(holder, &LeaseHolder::granted, this, [&] {
            if (firstRegrant < 0)
                firstRegrant = sinceCut.elapsed();
        });
    }
    const int from = m_nodes[0]->log().size();
    sinceCut.start();
    for (const auto &relay : m_relays)
        relay->cut();

    QTRY_COMPARE_WITH_TIMEOUT(holdingOn(m_ports[0]), 0, leaseTtlMs);
    QVERIFY(m_nodes[0]->waitForLog(QStringLiteral("stops granting"), 1000, from) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(holdingOn(m_ports[1]), seats, leaseTtlMs + 5000);
    for (const auto &watch : qAsConst(watches))
        disconnect(watch);
    qInfo() << "Partition: node 0 ended its" << heldByNode0 << "leases after" << lastEndedOnNode0
            << "ms; node 1 granted the first of those seats after" << firstRegrant << "ms";
    QVERIFY(lastEndedOnNode0 >= 0 && firstRegrant > lastEndedOnNode0);
    QCOMPARE(m_etcd.countKeys(seatPrefix), seats);

    for (const auto &relay : m_relays)
        relay->restore();
    QVERIFY(m_nodes[0]->waitForLog(QStringLiteral("joined the cluster"), 15000, from) >= 0);
}

// Node 0 frozen past its lease (a VM pause, a swap storm, a debugger) while
// its clients go on sending heartbeats: etcd lets its seats go to node 1
// meanwhile, so once node 0 runs again it must answer none of the queued
// heartbeats, whatever its keeper thread gets to first. While node 0 is
// frozen its clients still believe they hold a seat (nothing tells them
// otherwise), so the over-grant sampler rests until they know.
void ClusterTest::aPausedNodeAnswersNoHeartbeatPastItsLease()
{
    QVERIFY(moveSomeSeatsToNode0());
    int answeredAfterResume = 0;
    QList<QMetaObject::Connection> watches;
    QList<LeaseHolder *> onNode0;
    for (LeaseHolder *holder : qAsConst(m_holders)) {
        if (holder->holds() && holder->port() == m_ports[0])
            onNode0 << holder;
    }
    const int from = m_nodes[0]->log().size();
    m_sampler.stop();
    m_nodes[0]->sendSignal(SIGSTOP);
    QTest::qWait(leaseTtlMs + 5000);
    for (LeaseHolder *holder : qAsConst(onNode0))
        watches << connect(holder, &LeaseHolder::heartbeatAnswered, this, [&] { ++answeredAfterResume; });
    m_nodes[0]->sendSignal(SIGCONT);

    QTRY_VERIFY_WITH_TIMEOUT(std::none_of(onNode0.begin(), onNode0.end(), [this](LeaseHolder *h) {
        return h->holds() && h->port() == m_ports[0];
    }), 5000);
    for (const auto &watch : qAsConst(watches))
        disconnect(watch);
    qInfo() << "Paused node: its" << onNode0.size() << "clients got" << answeredAfterResume << "heartbeat answers after it resumed";
    QCOMPARE(answeredAfterResume, 0);
    QVERIFY(m_nodes[0]->waitForLog(QStringLiteral("stops granting"), 5000, from) >= 0);
    m_sampler.start();
    QVERIFY(m_nodes[0]->waitForLog(QStringLiteral("joined the cluster"), 15000, from) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(holding(), seats, 15000);
}

// An operator deletes every seat key by hand: the slots are free to every
// node at once, so each node ends the leases whose keys are gone at its next
// renewal, under a cause of their own, and the pool settles at its count.
// The clients only learn of it then, so the over-grant sampler rests until
// the old holders are told.
void ClusterTest::deletedSeatKeysEndTheLeasesThatHeldThem()
{
    QTRY_COMPARE_WITH_TIMEOUT(holding(), seats, 10000);
    QList<LeaseHolder *> oldHolders;
    for (LeaseHolder *holder : qAsConst(m_holders)) {
        if (holder->holds())
            oldHolders << holder;
    }
    const QString cause = QStringLiteral("nivralic_releases_total{cause=\"seat_key_deleted\"}");
    const double releasedBefore = sampleValue(metricsOf(m_ports[0]), cause) + sampleValue(metricsOf(m_ports[1]), cause);
    int lostSeats = 0;
    QList<QMetaObject::Connection> watches;
    for (LeaseHolder *holder : qAsConst(oldHolders))
        watches << connect(holder, &LeaseHolder::lost, this, [&] { ++lostSeats; });
    const int from[2] = {static_cast<int>(m_nodes[0]->log().size()), static_cast<int>(m_nodes[1]->log().size())};
    // The sampler runs on: the newcomers asking meanwhile may be granted the
    // freed slots only once the watch has ended the leases that held them.
    const int violationsBefore = m_violations;
    QElapsedTimer sinceDeletion;
    sinceDeletion.start();
    QVERIFY(m_etcd.deleteKeys(seatPrefix));

    // The watch brings the deletion well before the next renewal (5 s).
    QTRY_COMPARE_WITH_TIMEOUT(lostSeats, seats, 3000);
    qInfo() << "Deleted seat keys: every holder lost its seat" << sinceDeletion.elapsed() << "ms after the delete";
    for (const auto &watch : qAsConst(watches))
        disconnect(watch);
    QCOMPARE(m_violations, violationsBefore);
    int logged = 0;
    for (int i = 0; i < 2; ++i)
        logged += m_nodes[i]->waitForLog(QStringLiteral("are gone from etcd"), 1000, from[i]) >= 0 ? 1 : 0;
    QVERIFY(logged > 0);
    QCOMPARE(sampleValue(metricsOf(m_ports[0]), cause) + sampleValue(metricsOf(m_ports[1]), cause), releasedBefore + seats);
    QTRY_COMPARE_WITH_TIMEOUT(holding(), seats, 10000);
    QTest::qWait(1000);
    QCOMPARE(holding(), seats);
    QCOMPARE(m_etcd.countKeys(seatPrefix), seats);
    // Each node's count of the cluster's seats is etcd's, not its own.
    const QString inUse = QStringLiteral("nivralic_license_seats_in_use{license=\"%1\",product=\"%2\"}").arg(licenseId, product);
    for (quint16 port : m_ports)
        QTRY_COMPARE_WITH_TIMEOUT(sampleValue(metricsOf(port), inUse), double(seats), 5000);
}

void ClusterTest::restartAndReloadKeepTheSeatsConsistent()
{
    // A restart on SIGHUP ends the node's leases and revokes its lease: the
    // keys in etcd are the seats held, before and after.
    const int from = m_nodes[0]->log().size();
    m_nodes[0]->sendSignal(SIGHUP);
    QVERIFY(m_nodes[0]->waitForLog(QStringLiteral("joined the cluster"), 15000, from) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(holding(), seats, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_etcd.countKeys(seatPrefix), seats, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(clusterSeatsInUse(m_ports[1]), seats, 5000);

    // A reload that lowers the count on one node only: the other node warns.
    writeLicense(0, 3);
    QVERIFY(m_nodes[0]->waitForLog(QStringLiteral("1 licenses, 3 seats"), 10000, from) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(fetch(m_ports[1], "/").body.contains("id=\"cluster-digest-warning\""), 10000);

    // Both on 3 seats: nobody loses a seat, and none is granted until fewer than 3 are out.
    writeLicense(1, 3);
    QVERIFY(m_nodes[1]->waitForLog(QStringLiteral("1 licenses, 3 seats"), 10000) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(!fetch(m_ports[1], "/").body.contains("id=\"cluster-digest-warning\""), 10000);
    QTest::qWait(1500);
    QCOMPARE(holding(), seats);
    for (int i = 0; i < 3; ++i)
        someHolder()->giveUp();
    QTRY_COMPARE_WITH_TIMEOUT(holding(), 3, 10000);
    QTest::qWait(2000);
    QCOMPARE(holding(), 3);
    QCOMPARE(m_etcd.countKeys(seatPrefix), 3);
}

// A usage report from either node counts what both journals hold, and names
// each node with whether it answered; scope=node keeps to the node's own. A
// node that does not answer is named, and its rows are left out.
void ClusterTest::usageReportsCoverTheWholeCluster()
{
    // Granted or denied, each is in its node's journal under its user.
    for (int i = 0; i < 2; ++i) {
        HttpClient client;
        seatAnswerAs(client, m_ports[i], product, QStringLiteral("1.0"), QStringLiteral("report-u%1").arg(i),
                     QStringLiteral("ws-r%1").arg(i));
    }
    for (quint16 port : m_ports) {
        QVERIFY(QTest::qWaitFor([port] {
            return sampleValue(metricsOf(port), QStringLiteral("nivralic_usage_journal_queued_events")) == 0;
        }, 10000));
    }
    // Each node knows the other from the cluster's directory.
    for (quint16 port : m_ports) {
        QTRY_COMPARE_WITH_TIMEOUT(QJsonDocument::fromJson(fetch(port, "/status.json").body)
                                      .object().value("cluster").toObject().value("nodes").toArray().size(), 2, 10000);
    }
    const QByteArray today = QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate).toUtf8();
    // A silent member costs the report its read time-out: wait longer than that.
    const auto report = [&](quint16 port, const QByteArray &more) {
        HttpClient client;
        ParsedResponse response;
        if (client.connectTo(port)) {
            client.send(httpRequest("GET", "/usage.json?from=" + today + "&to=" + today + "&by=user" + more));
            client.readResponse(response, 30000);
        }
        return QJsonDocument::fromJson(response.body).object();
    };
    const auto names = [](const QJsonObject &report) {
        QStringList found;
        for (const QJsonValue row : report.value(QStringLiteral("breakdown")).toArray()) {
            if (row[QStringLiteral("name")].toString().startsWith(QLatin1String("report-")))
                found << row[QStringLiteral("name")].toString();
        }
        return found;
    };
    const auto nodes = [](const QJsonObject &report) {
        QStringList found;
        for (const QJsonValue node : report.value(QStringLiteral("nodes")).toArray())
            found << node[QStringLiteral("name")].toString() + (node[QStringLiteral("answered")].toBool() ? ":answered" : ":silent");
        return found;
    };
    for (int i = 0; i < 2; ++i) {
        const QJsonObject whole = report(m_ports[i], QByteArray());
        QCOMPARE(names(whole), (QStringList{"report-u0", "report-u1"}));
        QCOMPARE(nodes(whole), (i == 0 ? QStringList{"node-0:answered", "node-1:answered"}
                                       : QStringList{"node-1:answered", "node-0:answered"}));
        const QJsonObject own = report(m_ports[i], "&scope=node");
        QCOMPARE(names(own), QStringList{QStringLiteral("report-u%1").arg(i)});
        QVERIFY(!own.contains(QStringLiteral("nodes")));
        // The sessions export: each node's sessions, each naming its node.
        const ParsedResponse sessions = fetch(m_ports[i], "/usage/sessions.csv?from=" + today + "&to=" + today);
        QSet<QString> servedBy;
        for (const QByteArray &line : sessions.body.split('\n').mid(1)) {
            if (!line.isEmpty())
                servedBy << QString::fromUtf8(line.split(',').value(6));
        }
        QCOMPARE(servedBy, (QSet<QString>{"\"node-0\"", "\"node-1\""}));
        QVERIFY(!sessions.headers.contains(QStringLiteral("Nivralic-Nodes-Not-Answering")));
        // The rows put together for a report go with it, once it is sent.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(m_nodes[i]->path(QString())).entryList({QStringLiteral("usage.db.report-*")}),
                                  QStringList(), 5000);
    }

    // A node that does not answer is named with why; the report still comes.
    const int from = m_nodes[1]->log().size();
    m_nodes[1]->sendSignal(SIGSTOP);
    const QJsonObject partial = report(m_ports[0], QByteArray());
    m_nodes[1]->sendSignal(SIGCONT);
    QCOMPARE(names(partial), QStringList{"report-u0"});
    // Paused, it is still a member until its lease runs out.
    const QJsonArray asked = partial.value(QStringLiteral("nodes")).toArray();
    QCOMPARE(asked.size(), 2);
    QCOMPARE(asked[1][QStringLiteral("answered")].toBool(), false);
    QVERIFY2(!asked[1][QStringLiteral("error")].toString().isEmpty(), qPrintable(QJsonDocument(partial).toJson()));
    QVERIFY(m_nodes[1]->waitForLog(QStringLiteral("joined the cluster"), 30000, from) >= 0);
}

void ClusterTest::cleanupTestCase()
{
    m_sampler.stop();
    for (LeaseHolder *holder : qAsConst(m_holders))
        holder->giveUp();
    qInfo() << "Over-grant check:" << m_samples << "samples," << m_violations << "with more holders than seats";
    QCOMPARE(m_violations, 0);
    QVERIFY(m_samples > 0);
}

QTEST_GUILESS_MAIN(ClusterTest)
#include "tst_cluster.moc"
