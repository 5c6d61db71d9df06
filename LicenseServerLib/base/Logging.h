#pragma once

#include <QDebug>
#include <QString>

namespace LicenseServer {

// Texts from clients that the daemon keeps, shows or logs (versions,
// products, paths, header lines) are cut to this many characters, so that a
// status page row or a log line costs at most a small multiple of a normal one.
constexpr int maxClientTextLength = 256;

// The text, cut to maxLength characters with "..." added when it was longer.
inline QString clipped(const QString &text, int maxLength = maxClientTextLength)
{
    return text.size() <= maxLength ? text : text.left(maxLength) + QStringLiteral("...");
}

// "1 lease", "2 leases": a count with its noun, plural unless it is one.
inline QString counted(qint64 count, const QString &noun, const QString &plural = QString())
{
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? noun : plural.isEmpty() ? noun + QLatin1Char('s') : plural);
}

// The line with every control character as '?': parts of log lines come
// from clients, and a line break in them would let any client forge log
// lines of its own.
inline QString withoutControls(QString line)
{
    for (QChar &c : line) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    return line;
}

// Writes an already formatted line unquoted. The text passes through Latin-1
// on the way, as the lease and routing log lines always have. Control
// characters become '?': parts of these lines come from clients, and a line
// break in them would let any client forge log lines of its own.
inline void logInfoPlain(const QString &line)
{
    qInfo() << withoutControls(line).toLatin1().constData();
}

// Whether standard error is a stream systemd connected to its journal.
bool standardErrorIsJournal();

// Makes every log line one write(2) of the whole line to standard error,
// unbuffered so that nothing is lost when the process dies: the text Qt's
// own handler would print, without its per-line formatting and locking.
// Under systemd each line starts with the journal's priority prefix ("<3>"
// for critical, "<4>" warning, "<6>" info, "<7>" debug), so that
// `journalctl -p err` finds the errors; elsewhere lines are left as they are.
void installLogWriter();

} // namespace LicenseServer
