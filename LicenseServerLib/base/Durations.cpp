/*
 * Converts between duration text and seconds through one table of units, which both directions
 * share.
 */
#include "base/Durations.h"

namespace LicenseServer {

namespace {

struct Unit {
    QChar letter;
    qint64 seconds;
    const char *shown;
};

// Largest first, because durationText takes the first unit that divides evenly: 3600 gives "1 h",
// not "60 min".
const Unit units[] = {{QLatin1Char('d'), 86400, "d"},
                      {QLatin1Char('h'), 3600, "h"},
                      {QLatin1Char('m'), 60, "min"},
                      {QLatin1Char('s'), 1, "s"}};

} // namespace

bool parseDuration(const QString &text, qint64 maxSeconds, qint64 &seconds, QString &errorText)
{
    const QString number = text.left(text.size() - 1);
    const QChar letter = text.isEmpty() ? QChar() : text.back().toLower();
    bool ok = false;
    const qint64 count = number.toLongLong(&ok);
    const Unit *unit = nullptr;
    for (const Unit &candidate : units) {
        if (candidate.letter == letter)
            unit = &candidate;
    }
    // An empty text fails here too, having neither unit nor number.
    if (!unit || !ok || number.startsWith(QLatin1Char('+')) || count < 1) {
        errorText = QStringLiteral("'%1' is not a duration: write a whole number from 1 up and its unit, as in "
                                   "30s, 20m, 8h or 14d")
                        .arg(text);
        return false;
    }
    // Dividing the limit avoids an overflow in count * unit->seconds. With a limit of 100, "2m" is
    // refused because 100 / 60 is 1.
    if (count > maxSeconds / unit->seconds) {
        errorText = QStringLiteral("'%1' is longer than %2").arg(text, durationText(maxSeconds));
        return false;
    }
    seconds = count * unit->seconds;
    return true;
}

QString durationText(qint64 seconds)
{
    for (const Unit &unit : units) {
        if (seconds >= unit.seconds && seconds % unit.seconds == 0)
            return QStringLiteral("%1 %2").arg(seconds / unit.seconds).arg(QLatin1String(unit.shown));
    }
    // Reached for zero and negative values only, as the unit of one second divides all others.
    return QStringLiteral("%1 s").arg(seconds);
}

} // namespace LicenseServer
