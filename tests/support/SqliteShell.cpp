/*
 * Runs the sqlite3 command on a database and splits its output into rows. A failure comes back as
 * a single row with the error text, so a failed comparison shows it.
 */
#include "SqliteShell.h"

#include <QProcess>

QStringList sqlite(const QString &database, const QString &sql)
{
    QProcess shell;
    shell.start(QStringLiteral("sqlite3"), {database, sql});
    if (!shell.waitForFinished(10000) || shell.exitCode() != 0)
        return {QStringLiteral("sqlite3 failed: ") + QString::fromUtf8(shell.readAllStandardError())};
    return QString::fromUtf8(shell.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
