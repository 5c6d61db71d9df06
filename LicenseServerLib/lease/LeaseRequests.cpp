/*
 * Turns the JSON bodies that clients send into request structs, for acquiring a seat, returning a
 * borrowed one and heartbeats. Each parser returns false with a text in error when it refuses a
 * body. Numbers are limited before they are cast to integers, since casting a double that does not
 * fit is undefined. Optional fields that are absent get a neutral value instead of an error.
 */
#include "lease/LeaseRequests.h"

#include "base/JsonParsing.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace LicenseServer {

namespace {

// The top-level object; an array counts as an empty object.
bool parseObject(const QByteArray &body, QJsonObject &object, QString &error)
{
    QJsonParseError parseError;
    const QJsonDocument document = parseJsonDocument(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = parseError.errorString();
        return false;
    }
    // With an empty object the callers fail on their first required key, so the body [] is refused
    // for lacking 'protocol' and not for its shape.
    object = document.object();
    return true;
}

// Asks only whether the key is there: a null or a value of another type passes, and is later read
// as an empty text.
bool requireKey(const QJsonObject &object, const QString &key, QString &error)
{
    if (object.contains(key))
        return true;
    error = QStringLiteral("Json does not contain '%1'").arg(key);
    return false;
}

constexpr int highestProtocolLevel = 9999;

// Accepts a number or a text of digits, and falls back to 1 for everything else: "12" and 12 give
// 12, while 2.5, 0, 10000 and "1.5" give 1.
int protocolLevelOf(const QJsonValue &value)
{
    double level = 1;
    if (value.isDouble()) {
        level = value.toDouble();
    } else if (value.isString()) {
        const QString text = value.toString();
        // At most four digits, so toInt cannot overflow.
        const bool digits = !text.isEmpty() && text.size() <= 4
            && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
        level = digits ? text.toInt() : 1;
    }
    // The range is tested first, so the cast to int only sees values that fit.
    if (!(level >= 1 && level <= highestProtocolLevel) || level != static_cast<int>(level))
        return 1;
    return static_cast<int>(level);
}

} // namespace

bool parseAcquireRequest(const QByteArray &body, AcquireRequest &request, QString &error)
{
    QJsonObject object;
    if (!parseObject(body, object, error))
        return false;
    // Set before the keys are checked, so the caller has the level even when the request is then
    // refused for a missing key or a bad value. The other fields are written only after the last
    // check.
    request.protocolLevel = protocolLevelOf(object.value(QLatin1String("protocol")));
    for (const char *key : {"protocol", "product", "version", "releaseDate", "sessionToken"}) {
        if (!requireKey(object, QLatin1String(key), error))
            return false;
    }
    const QJsonValue wait = object.value(QLatin1String("wait"));
    const bool waits = !wait.isUndefined() && !wait.isNull();
    if (waits && (!wait.isDouble() || wait.toDouble() < 0)) {
        error = QStringLiteral("'wait' is not a number of seconds");
        return false;
    }
    // The cap keeps the cast within int: 5e9 becomes 1000000000. Fractions are cut, so 0.5 gives
    // 0, the same as no 'wait' at all.
    const int waitSeconds = waits ? static_cast<int>(qMin(wait.toDouble(), 1e9)) : 0;
    const QJsonValue resumable = object.value(QLatin1String("resumable"));
    if (!resumable.isUndefined() && !resumable.isNull() && !resumable.isBool()) {
        error = QStringLiteral("'resumable' is not true or false");
        return false;
    }
    const QJsonValue resumeToken = object.value(QLatin1String("resumeToken"));
    if (!resumeToken.isUndefined() && !resumeToken.isNull() && !resumeToken.isString()) {
        error = QStringLiteral("'resumeToken' is not a text");
        return false;
    }
    const QJsonValue borrow = object.value(QLatin1String("borrow"));
    const bool borrows = !borrow.isUndefined() && !borrow.isNull();
    // From 1 up, so that a borrow cut to whole seconds never becomes 0, which stands for no
    // borrow: 1.9 gives 1.
    if (borrows && (!borrow.isDouble() || !(borrow.toDouble() >= 1))) {
        error = QStringLiteral("'borrow' is not a number of seconds from 1 up");
        return false;
    }
    request.borrowSeconds = borrows ? static_cast<qint64>(qMin(borrow.toDouble(), 1e9)) : 0;
    const auto text = [&object](const char *key) { return object.value(QLatin1String(key)).toString(); };
    request.protocol = text("protocol");
    request.product = text("product");
    request.version = text("version");
    // A text that is no ISO date is not refused here; it leaves an invalid QDate for the caller to
    // notice.
    request.releaseDate = QDate::fromString(text("releaseDate"), Qt::ISODate);
    request.sessionToken = text("sessionToken");
    request.user = text("user");
    request.host = text("host");
    request.waitSeconds = waitSeconds;
    request.resumable = resumable.toBool();
    request.resumeToken = resumeToken.toString();
    return true;
}

bool parseReturnRequest(const QByteArray &body, QString &certificate, QString &error)
{
    QJsonObject object;
    if (!parseObject(body, object, error))
        return false;
    // A certificate that is not a text reads as empty, and is refused just like a missing one.
    certificate = object.value(QLatin1String("borrowCertificate")).toString();
    if (certificate.isEmpty())
        error = QStringLiteral("Json does not contain 'borrowCertificate'");
    return !certificate.isEmpty();
}

bool parseHeartbeatRequest(const QByteArray &body, HeartbeatRequest &request, QString &error)
{
    // The heartbeats nearly every client sends, byte for byte, read without a
    // parser: a held lease answers one every few seconds.
    static const QByteArray plain = QByteArrayLiteral("{\"heartbeat\":true}");
    static const QByteArray spaced = QByteArrayLiteral("{\"heartbeat\": true}");
    if (body == plain || body == spaced) {
        // The struct's defaults must mean what the parser below would give for these two bodies:
        // no release, and -1 for idle.
        request = HeartbeatRequest{};
        return true;
    }
    QJsonObject object;
    if (!parseObject(body, object, error))
        return false;
    request.release = object.value(QLatin1String("release")).toBool();
    // -1 means that the client did not say, or sent something unusable such as a negative number;
    // 0 is a real report of a user who is active.
    const QJsonValue idle = object.value(QLatin1String("idle"));
    // Up to a year: a larger number says no more, and cannot overflow.
    request.idleSeconds = idle.isDouble() && idle.toDouble() >= 0 ? static_cast<qint64>(qMin(idle.toDouble(), 3.2e7)) : -1;
    // A release needs no 'heartbeat' key. Otherwise the key must be there, but its value is not
    // looked at.
    return request.release || requireKey(object, QStringLiteral("heartbeat"), error);
}

} // namespace LicenseServer
