/*
 * Checks a server's setup from the command line without starting the server, and gives each
 * outcome as text plus an exit code of 0 or 1. The full check first gives up root, then loads the
 * configuration, and only with a loaded configuration goes on to the admin tokens, signature keys,
 * seat policy, license directory and usage journal. Those steps share one Report: a finding that
 * counts as a problem raises its counter, and that counter alone decides the closing line and the
 * exit code. Most findings do not stop the check, so one run can show several problems. The two
 * smaller commands, for the server id and for a policy file, use no Report and write their errors
 * to standard error.
 */
#include "ConfigCheck.h"

#include "admin/AdminAccess.h"
#include "base/Logging.h"
#include "cluster/ClusterIdentity.h"
#include "licenses/LicenseFile.h"
#include "licenses/LicenseRecord.h"
#include "licenses/LicenseStore.h"
#include "licenses/LicenseTrust.h"
#include "seats/SeatPolicy.h"
#include "server/ServerConfig.h"
#include "usage/UsageDatabase.h"
#include "usage/UsageJournal.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

using namespace LicenseServer;

namespace {

// Prints findings as they come and counts the problems among them. A plain line leaves the count
// alone, so whether a finding goes through line() or problem() decides if the run can still return
// 0.
class Report {
public:
    void line(const QString &text) { m_out << text << '\n'; }
    void problem(const QString &text)
    {
        ++m_problems;
        m_out << "  problem: " << text << '\n';
    }
    int problems() const { return m_problems; }

private:
    // The stream buffers, so the last of the text may reach standard output only when the Report
    // is destroyed, at the return from checkConfiguration().
    QTextStream m_out{stdout};
    int m_problems = 0;
};

// Node-locked is tested before the count, so such a license shows no seat number whatever its
// count. Of the rest, a count of 0 means no limit, not no seats.
QString licenseLine(const LicenseRecord &license)
{
    QString seats;
    if (license.isNodelocked())
        seats = QStringLiteral("node-locked, not served here");
    else if (license.count() == 0)
        seats = QStringLiteral("floating, no limit (count absent or 0)");
    else
        seats = QStringLiteral("floating, %1 seats").arg(license.count());
    const QString expiry = license.expirationDate().isValid()
        ? QStringLiteral("expires %1").arg(isoDateText(license.expirationDate()))
        : QStringLiteral("does not expire");
    // One arg() call with all five values replaces the markers in a single pass, so a "%3" inside
    // a product name stays as text. Chained arg() calls would fill it in.
    return QStringLiteral("    %1: %2 %3, %4, %5").arg(license.id(), license.product(), license.version(), seats, expiry);
}

// Reads the files one by one with the same trust settings the caller loaded. A missing or
// unreadable directory ends this part only; the caller still goes on to the journal.
void checkLicenseDirectory(const QString &directory, const LicenseTrust &trust, Report &report)
{
    report.line(QStringLiteral("License directory: %1").arg(directory));
    const QFileInfo info(directory);
    if (!info.isDir()) {
        report.problem(QStringLiteral("the directory does not exist"));
        return;
    }
    // On a directory, read permission lets its names be listed and execute permission lets the
    // files in it be opened, so both are needed.
    if (!info.isReadable() || !info.isExecutable()) {
        report.problem(QStringLiteral("the directory cannot be read"));
        return;
    }
    // License id to the name of the file it was last read from. As insert() replaces the entry, an
    // id found in a.lic, b.lic and c.lic, read in that order, gives two problems: a.lic against
    // b.lic, then b.lic against c.lic.
    QHash<QString, QString> fileOfId;
    int floating = 0;
    qint64 seats = 0;
    const QStringList files = LicenseStore::licenseFiles(directory);
    if (files.isEmpty())
        report.line(QStringLiteral("  no license files (*.lic) yet"));
    for (const QString &path : files) {
        const QString name = QFileInfo(path).fileName();
        QStringList skipped;
        QList<LicenseRecord> records;
        // Two levels of failure: a LicenseError drops the whole file and the loop moves on to the
        // next, while reasons put in skipped drop single licenses and leave the file's others in
        // records.
        try {
            records = readLicenseFile(path, &skipped, &trust);
        } catch (const LicenseError &error) {
            report.line(QStringLiteral("  %1:").arg(name));
            report.problem(QStringLiteral("%1 is left out: %2").arg(name, error.message()));
            continue;
        }
        report.line(QStringLiteral("  %1: %2").arg(name, counted(records.size(), QStringLiteral("license"))));
        for (const QString &reason : qAsConst(skipped))
            report.problem(QStringLiteral("%1: a license is left out: %2").arg(name, reason));
        for (const LicenseRecord &license : qAsConst(records)) {
            report.line(licenseLine(license));
            if (fileOfId.contains(license.id()))
                report.problem(QStringLiteral("license id %1 of %2 is read again in %3, which wins")
                                   .arg(license.id(), fileOfId.value(license.id()), name));
            fileOfId.insert(license.id(), name);
            // Node-locked licenses are listed but left out of the totals. Floating licenses with
            // counts 5 and 0 beside a node-locked one add up to 2 floating licenses and 5 seats,
            // the unlimited one adding nothing to the seats.
            if (!license.isNodelocked()) {
                ++floating;
                seats += license.count();
            }
        }
    }
    report.line(QStringLiteral("  in all: %1, %2").arg(counted(floating, QStringLiteral("floating license")),
                                                        counted(seats, QStringLiteral("seat"))));
}

// An empty path means the journal is switched off, which is no problem. A file that does not exist
// yet is none either, as long as its directory exists and can be written to.
void checkJournal(const QString &path, Report &report)
{
    if (path.isEmpty()) {
        report.line(QStringLiteral("Usage journal: off"));
        return;
    }
    report.line(QStringLiteral("Usage journal: %1").arg(path));
    const QFileInfo info(path);
    if (!info.exists()) {
        const QFileInfo directory(info.absolutePath());
        if (!directory.isDir())
            report.problem(QStringLiteral("directory %1 does not exist").arg(directory.filePath()));
        else if (!directory.isWritable())
            report.problem(QStringLiteral("directory %1 is not writable by this user").arg(directory.filePath()));
        else
            report.line(QStringLiteral("  not there yet; created at start"));
        return;
    }
    UsageDatabase db;
    std::vector<QVariantList> rows;
    // The query runs only if the open succeeded, and errorText() then serves for whichever of the
    // two failed. user_version is an integer SQLite keeps in the database file, 0 until something
    // sets it.
    if (!db.open(path, UsageDatabase::Mode::ReadOnly) || !db.exec("PRAGMA user_version", {}, &rows)) {
        report.problem(QStringLiteral("cannot be read: %1").arg(db.errorText()));
        return;
    }
    const int version = rows.empty() ? 0 : rows.front().value(0).toInt();
    // Only a newer schema is a problem; an equal or older one is just shown.
    if (version > UsageJournal::schemaVersion)
        report.problem(QStringLiteral("schema version %1 is newer than this daemon's %2")
                           .arg(version)
                           .arg(UsageJournal::schemaVersion));
    else
        report.line(QStringLiteral("  schema version %1").arg(version));
    // Asked separately, because opening the journal read-only tells nothing about write
    // permission.
    if (!info.isWritable())
        report.problem(QStringLiteral("the file is not writable by this user"));
}

} // namespace

// Only the id goes to standard output, so a script can capture it as it is; errors go to standard
// error.
int printServerId(const QString &configFile)
{
    QString errorText;
    const auto config = loadServerConfig(configFile, errorText);
    if (!config) {
        QTextStream(stderr) << "nivralicserver: " << errorText << '\n';
        return 1;
    }
    const QString id = serverIdFor(config->serverId, config->cluster, errorText);
    if (id.isEmpty()) {
        QTextStream(stderr) << "nivralicserver: no server id: " << errorText << '\n';
        return 1;
    }
    QTextStream(stdout) << id << '\n';
    return 0;
}

int checkPolicy(const QString &policyFile)
{
    SeatPolicy policy;
    QString errorText;
    QStringList problems;
    if (!SeatPolicy::load(policyFile, policy, errorText, &problems)) {
        QTextStream errors(stderr);
        // The general errorText is printed only when load() listed no separate problems; otherwise
        // each of those gets its own line, with the file's name in front.
        if (problems.isEmpty())
            errors << "nivralicserver: " << errorText << '\n';
        for (const QString &problem : qAsConst(problems))
            errors << "nivralicserver: " << policyFile << ": " << problem << '\n';
        return 1;
    }
    QTextStream(stdout) << policyFile << ": " << counted(policy.ruleCount(), QStringLiteral("rule")) << '\n';
    return 0;
}

namespace {

// Becomes the user who will read the files, when run as root: false, with
// the reason, when that cannot be done; a line in the report either way.
bool becomeServiceUser(const QString &requested, Report &report)
{
    // A user other than root goes on as they are: requested is not looked at and nothing is
    // reported.
    if (::geteuid() != 0)
        return true;
    const QString name = requested.isEmpty() ? serviceUserName : requested;
    const passwd *user = ::getpwnam(QFile::encodeName(name).constData());
    if (!user) {
        // A user asked for by name must exist, or the check ends here. Without the default service
        // user the check goes on as root and says so.
        if (!requested.isEmpty()) {
            report.problem(QStringLiteral("there is no user %1 to check the files as").arg(name));
            return false;
        }
        report.line(QStringLiteral("Checked as root: there is no user %1; name the service's user with --user")
                        .arg(name));
        return true;
    }
    // The order matters: groups can be changed only while still root, so setuid() comes last.
    // Called as root it gives up root for the rest of the process. A failing step ends the chain,
    // and the caller then stops before reading any file. For a user with uid 0 there is nothing to
    // change.
    if (user->pw_uid != 0
        && (::initgroups(user->pw_name, user->pw_gid) != 0 || ::setgid(user->pw_gid) != 0
            || ::setuid(user->pw_uid) != 0)) {
        report.problem(QStringLiteral("cannot check the files as user %1: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    report.line(QStringLiteral("Checked as user %1, who reads the files as the service").arg(name));
    return true;
}

} // namespace

int checkConfiguration(const QString &configFile, const QString &user)
{
    Report report;
    // Has to come before any file is read, so that the permission checks below answer for the
    // service's user and not for root.
    if (!becomeServiceUser(user, report)) {
        report.line(QStringLiteral("Problems found: %1.").arg(report.problems()));
        return 1;
    }
    report.line(QStringLiteral("Configuration: %1").arg(configFile));
    QString errorText;
    QStringList warnings;
    const auto config = loadServerConfig(configFile, errorText, &warnings);
    // Warnings count as problems: a configuration that loads with two warnings and is otherwise
    // fine ends with "Problems found: 2." and exit code 1.
    for (const QString &warning : qAsConst(warnings))
        report.problem(warning);
    if (!config) {
        report.problem(errorText);
    } else {
        report.line(QStringLiteral("  listens on %1 port %2").arg(config->host.toString()).arg(config->port));
        QStringList proxies;
        for (const auto &network : config->trustedProxies)
            proxies << QStringLiteral("%1/%2").arg(network.first.toString()).arg(network.second);
        if (!proxies.isEmpty())
            report.line(QStringLiteral("  PROXY protocol header expected from %1").arg(proxies.join(QStringLiteral(", "))));
        report.line(QStringLiteral("  expired licenses are %1").arg(config->refuseExpiredLicenses ? QStringLiteral("refused")
                                                                                                  : QStringLiteral("served")));
        if (config->cluster.isOn())
            report.line(QStringLiteral("  cluster node '%1', %2 etcd endpoints")
                            .arg(config->cluster.nodeName)
                            .arg(config->cluster.endpoints.size()));
        if (!config->adminTokenFile.isEmpty()) {
            AdminAccess access;
            QString problem;
            if (access.load(config->adminTokenFile, config->adminAllow, problem))
                report.line(QStringLiteral("  admin API on, tokens in %1").arg(config->adminTokenFile));
            else
                report.problem(problem);
        }
        // Filled here because checkLicenseDirectory() below reads every license file against it.
        // The server id is worked out first, as loadLicenseTrust() takes it too.
        LicenseTrust trust;
        QString trustProblem;
        QString idProblem;
        const QString serverId = serverIdFor(config->serverId, config->cluster, idProblem);
        if (!loadLicenseTrust(config->licensePublicKeys, serverId, trust, trustProblem))
            report.problem(trustProblem);
        else if (trust.checksSignatures())
            report.line(QStringLiteral("  license files must be signed with key %1")
                            .arg(trust.keyIds().join(QStringLiteral(" or "))));
        else
            report.line(QStringLiteral("  license files are not checked for signatures (licensePublicKeys is not set)"));
        // A missing id is shown with its reason, but this line does not add to the problem count.
        report.line(QStringLiteral("  server id %1").arg(serverId.isEmpty() ? QStringLiteral("unknown (%1)").arg(idProblem)
                                                                           : serverId));
        if (!config->policyFile.isEmpty()) {
            SeatPolicy policy;
            QString problem;
            // Called without a list for the single bad lines, so a faulty policy counts as one
            // problem here; checkPolicy() prints them one by one.
            if (SeatPolicy::load(config->policyFile, policy, problem))
                report.line(QStringLiteral("  seat policy %1: %2").arg(config->policyFile, counted(policy.ruleCount(), QStringLiteral("rule"))));
            else
                report.problem(QStringLiteral("'policyFile': %1").arg(problem));
        }
        checkLicenseDirectory(config->licenseDirectory, trust, report);
        checkJournal(config->usageDatabase, report);
    }
    if (report.problems() == 0)
        report.line(QStringLiteral("No problems found."));
    else
        report.line(QStringLiteral("Problems found: %1.").arg(report.problems()));
    return report.problems() == 0 ? 0 : 1;
}
