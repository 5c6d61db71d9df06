#pragma once

#include <QString>

namespace LicenseServer {

// A duration as administrators write it: a whole number and its unit, "30s",
// "20m", "8h" or "14d". A number without a unit is refused rather than
// guessed at. False with the reason in errorText; at most maxSeconds.
bool parseDuration(const QString &text, qint64 maxSeconds, qint64 &seconds, QString &errorText);

// "90 s", "20 min", "8 h", "14 d": the largest unit that divides it.
QString durationText(qint64 seconds);

} // namespace LicenseServer
