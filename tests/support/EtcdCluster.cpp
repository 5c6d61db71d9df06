/*
 * Runs an etcd cluster on loopback, one child process per member, with a data directory and a log
 * file for each under m_dir. Names and ports are fixed at construction; start() launches the
 * members, waits until a write succeeds and begins again on new ports if one was taken. After
 * that, single members can be stopped and restarted on their kept data. Writes, counts and status
 * checks each run a separate etcdctl process, and a failed one shows in the return value.
 */
#include "EtcdCluster.h"

#include "Daemon.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

EtcdCluster::EtcdCluster(int members)
{
    for (int i = 0; i < members; ++i) {
        Member member;
        member.name = QStringLiteral("m%1").arg(i);
        m_members.push_back(std::move(member));
    }
    choosePorts();
}

// etcd cannot be given port 0: its JSON gateway dials the client address as
// configured, and every member must know the others' peer addresses before
// it starts. The ports are free when chosen here, which start() checks.
void EtcdCluster::choosePorts()
{
    for (Member &member : m_members) {
        member.clientPort = freePort();
        member.peerPort = freePort();
    }
}

EtcdCluster::~EtcdCluster()
{
    for (int i = 0; i < static_cast<int>(m_members.size()); ++i)
        stopMember(i);
}

QString EtcdCluster::clientUrl(const Member &member) const
{
    // etcd's listen and advertise flags and etcdctl all use this text, so they agree on scheme and
    // port.
    return QStringLiteral("%1://127.0.0.1:%2").arg(scheme()).arg(member.clientPort);
}

QByteArray EtcdCluster::clientTlsIni() const
{
    // Each line ends in a line break, as Daemon::writeConfig() needs for its extraLines.
    return QStringLiteral("clusterCA=%1\nclusterCert=%2\nclusterKey=%3\n")
        .arg(m_pki.caCertificate, m_pki.clientCertificate, m_pki.clientKey)
        .toUtf8();
}

QStringList EtcdCluster::etcdctlOptions(const QString &endpoints) const
{
    // The 2 s limit normally lets etcdctl give up by itself before the 5 or 10 s its callers wait
    // for the process.
    QStringList options{QStringLiteral("--endpoints=") + endpoints, QStringLiteral("--command-timeout=2s")};
    if (m_tls)
        options << QStringLiteral("--cacert=") + m_pki.caCertificate << QStringLiteral("--cert=") + m_pki.clientCertificate
                << QStringLiteral("--key=") + m_pki.clientKey;
    return options;
}

QString EtcdCluster::endpoints() const
{
    QStringList urls;
    for (const Member &member : m_members)
        urls << clientUrl(member);
    return urls.join(QLatin1Char(','));
}

QList<quint16> EtcdCluster::clientPorts() const
{
    QList<quint16> ports;
    for (const Member &member : m_members)
        ports << member.clientPort;
    return ports;
}

// A port another process took between its choosing and etcd's binding
// makes that member exit at once: the cluster is begun anew on new ports.
bool EtcdCluster::start(int timeoutMs)
{
    // Only a port clash leads to another attempt. Each attempt has the full timeoutMs for its
    // writes, so three can take about three times as long.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0)
            beginAnew();
        bool started = true;
        // startMember() stands first so that it runs for every member, even after one has failed;
        // the other order would skip the rest.
        for (int i = 0; i < static_cast<int>(m_members.size()); ++i)
            started = startMember(i) && started;
        // A write needs only a majority: with three members it succeeds on two, so the third,
        // perhaps gone over a taken port, is checked separately.
        if (started && writable(timeoutMs) && everyMemberRuns())
            return true;
        if (!logs().contains(QLatin1String("address already in use")))
            return false;
    }
    return false;
}

bool EtcdCluster::everyMemberRuns() const
{
    for (const Member &member : m_members) {
        if (!member.process || member.process->state() != QProcess::Running)
            return false;
    }
    return true;
}

void EtcdCluster::beginAnew()
{
    for (int i = 0; i < static_cast<int>(m_members.size()); ++i) {
        // The member must be stopped first, as it writes to both. Old data would make it ignore
        // the new ports, and since logs are appended to, an old "address already in use" would
        // count against the next attempt.
        stopMember(i);
        QDir(m_dir.filePath(m_members[i].name)).removeRecursively();
        QFile::remove(m_dir.filePath(m_members[i].name + QStringLiteral(".log")));
    }
    choosePorts();
}

bool EtcdCluster::startMember(int index)
{
    Member &member = m_members[index];
    QStringList initialCluster;
    for (const Member &other : m_members)
        initialCluster << QStringLiteral("%1=http://127.0.0.1:%2").arg(other.name).arg(other.peerPort);
    const QString peerUrl = QStringLiteral("http://127.0.0.1:%1").arg(member.peerPort);
    // A restarted member finds its data directory and ignores the initial flags.
    QStringList arguments{QStringLiteral("--name"), member.name,
                                QStringLiteral("--data-dir"), m_dir.filePath(member.name),
                                QStringLiteral("--listen-client-urls"), clientUrl(member),
                                QStringLiteral("--advertise-client-urls"), clientUrl(member),
                                QStringLiteral("--listen-peer-urls"), peerUrl,
                                QStringLiteral("--initial-advertise-peer-urls"), peerUrl,
                                QStringLiteral("--initial-cluster"), initialCluster.join(QLatin1Char(',')),
                                QStringLiteral("--initial-cluster-token"), QStringLiteral("nivralic-test"),
                                QStringLiteral("--initial-cluster-state"), QStringLiteral("new")};
    // With --client-cert-auth etcd turns away clients without a certificate from this CA, which is
    // why etcdctlOptions() passes one.
    if (m_tls)
        arguments << QStringLiteral("--cert-file") << m_pki.serverCertificate << QStringLiteral("--key-file")
                  << m_pki.serverKey << QStringLiteral("--client-cert-auth") << QStringLiteral("--trusted-ca-file")
                  << m_pki.caCertificate;
    member.process = std::make_unique<QProcess>();
    member.process->setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output from before a restart, and a file, unlike a pipe, cannot fill up
    // and block etcd while no one reads it.
    member.process->setStandardOutputFile(m_dir.filePath(member.name + QStringLiteral(".log")), QIODevice::Append);
    member.process->start(QStringLiteral("etcd"), arguments);
    // The process has begun, but may not have bound its ports yet; a clash shows only later, in
    // its exit and its log.
    return member.process->waitForStarted(5000);
}

void EtcdCluster::stopMember(int index)
{
    Member &member = m_members[index];
    if (!member.process)
        return;
    member.process->terminate();
    if (!member.process->waitForFinished(10000))
        member.process->kill();
    member.process->waitForFinished(5000);
    // A null process marks the member as stopped, so a second call does nothing. Its data
    // directory stays, and startMember() can resume from it.
    member.process.reset();
}

bool EtcdCluster::writable(int timeoutMs) const
{
    // The deadline is checked between tries, so a try begun just before it can run up to 5 s
    // longer.
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QProcess put;
        put.start(QStringLiteral("etcdctl"),
                  etcdctlOptions() << QStringLiteral("put") << QStringLiteral("/nivralic-test/ready") << QStringLiteral("1"));
        // A put succeeds only once a majority has elected a leader, so failures while the cluster
        // forms are expected and retried. The key stays behind and counts in countKeys() for a
        // prefix that covers it.
        if (put.waitForFinished(5000) && put.exitStatus() == QProcess::NormalExit && put.exitCode() == 0)
            return true;
        QThread::msleep(200);
    }
    return false;
}

int EtcdCluster::countKeys(const QString &prefix) const
{
    QProcess get;
    get.start(QStringLiteral("etcdctl"), etcdctlOptions() << QStringLiteral("--write-out=json") << QStringLiteral("get")
                                                          << QStringLiteral("--prefix") << QStringLiteral("--keys-only")
                                                          << prefix);
    // -1 means the query failed, unlike 0, which means that no key has the prefix.
    if (!get.waitForFinished(10000) || get.exitCode() != 0)
        return -1;
    // Without keys, etcd's JSON leaves the count out.
    const QRegularExpressionMatch count =
        QRegularExpression(QStringLiteral("\"count\":(\\d+)")).match(QString::fromUtf8(get.readAllStandardOutput()));
    return count.hasMatch() ? count.captured(1).toInt() : 0;
}

bool EtcdCluster::memberHasLeader(int index) const
{
    QProcess status;
    // Only this member's address is given, so no other member can answer for it; a stopped member
    // makes etcdctl fail and gives false.
    status.start(QStringLiteral("etcdctl"), etcdctlOptions(clientUrl(m_members[index]))
                                                << QStringLiteral("--write-out=json") << QStringLiteral("endpoint")
                                                << QStringLiteral("status"));
    if (!status.waitForFinished(5000) || status.exitCode() != 0)
        return false;
    // A member without a leader leaves "leader" out and says so in "errors".
    return status.readAllStandardOutput().contains("\"leader\":");
}

bool EtcdCluster::deleteKeys(const QString &prefix) const
{
    QProcess del;
    del.start(QStringLiteral("etcdctl"),
              etcdctlOptions() << QStringLiteral("del") << QStringLiteral("--prefix") << prefix);
    // Deleting under a prefix without keys also succeeds.
    return del.waitForFinished(10000) && del.exitCode() == 0;
}

QString EtcdCluster::logs() const
{
    QString text;
    for (const Member &member : m_members) {
        QFile log(m_dir.filePath(member.name + QStringLiteral(".log")));
        // start() searches this text for a port clash, so only the last 3000 bytes of each log
        // count there. A member without a log file is left out.
        if (log.open(QIODevice::ReadOnly))
            text += member.name + QStringLiteral(":\n") + QString::fromUtf8(log.readAll().right(3000));
    }
    return text;
}
