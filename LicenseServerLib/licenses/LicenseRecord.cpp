/*
 * Builds license entities from JSON or plain values, checks them and answers questions about them.
 * fromJson reads each member through a helper that refuses a value of the wrong kind where a
 * silent default would loosen the license, then validate() applies the rules that hold for the
 * record as a whole; the constructor with values ends in the same validate(). Failures leave as
 * LicenseError with a text meant for people. toJson writes what fromJson can read back.
 */
#include "licenses/LicenseRecord.h"

#include "base/Constants.h"
#include "base/Durations.h"
#include "base/JsonParsing.h"
#include "base/Logging.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

namespace LicenseServer {

QString isoDateText(const QDate &date)
{
    return date.isValid() ? date.toString(Qt::ISODate) : QString();
}

// std::runtime_error keeps a narrow string, so the text goes in as UTF-8 and message() decodes it
// as UTF-8 again.
LicenseError::LicenseError(const QString &message)
    : std::runtime_error(message.toStdString())
{
}

QString LicenseError::message() const
{
    return QString::fromStdString(what());
}

LicenseRecord::LicenseRecord(const QString &product, const QString &version, const QDate &issueDate,
                             const QDate &expirationDate, const QString &pricingType,
                             const QString &runType, qint32 count, const QString &id)
    : m_product(product), m_version(version), m_issueDate(issueDate),
      m_expirationDate(expirationDate), m_pricingType(pricingType), m_runType(runType),
      m_count(count), m_id(id)
{
    validate();
}

namespace {

QString stringMember(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// An absent date is a missing member, null or the empty text (the server
// writes an absent date so). Anything else must be a date: a date that
// cannot be read must not mean "does not expire".
QDate dateMember(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull() || (value.isString() && value.toString().isEmpty()))
        return QDate();
    // A number or a boolean gives an empty text here, hence an invalid date, and ends in the error
    // below just as a 30th of February does.
    const QDate date = QDate::fromString(value.toString(), Qt::ISODate);
    if (!value.isString() || !date.isValid())
        throw LicenseError(QStringLiteral("%1 must be a date of the form YYYY-MM-DD: %2")
                               .arg(QLatin1String(key), clipped(jsonText(value), 64)));
    return date;
}

// An absent count means no seat limit. A count that is there must be a whole
// JSON number in the 32-bit range: a text, a boolean or a fraction read as
// 0 would silently lift the limit.
// A cap that cannot be read refuses the license rather than lending without one.
void readMaxBorrow(const QJsonObject &object, QString &text, qint64 &seconds)
{
    const QJsonValue value = object.value(QLatin1String("maxBorrow"));
    // Absent leaves text and seconds as the caller had them: empty and 0 in a fresh record, which
    // means no cap. A null member is not absent and is refused.
    if (value.isUndefined())
        return;
    QString errorText;
    if (!value.isString() || !parseDuration(value.toString(), 366 * 86400, seconds, errorText))
        throw LicenseError(QStringLiteral("maxBorrow: %1")
                               .arg(value.isString() ? errorText : QStringLiteral("not a duration such as \"14d\"")));
    text = value.toString();
}

qint32 countMember(const QJsonObject &object)
{
    const QJsonValue value = object.value(QLatin1String("count"));
    if (value.isUndefined())
        return 0;
    const double number = value.toDouble();
    if (!value.isDouble() || std::trunc(number) != number || number < std::numeric_limits<qint32>::min()
        || number > std::numeric_limits<qint32>::max()) {
        throw LicenseError(QStringLiteral("Count must be a whole number in the 32-bit range: %1")
                               .arg(clipped(jsonText(value), 64)));
    }
    return static_cast<qint32>(number);
}

} // namespace

LicenseRecord LicenseRecord::fromJson(const QJsonObject &object)
{
    LicenseRecord record;
    record.m_product = stringMember(object, "product");
    record.m_version = stringMember(object, "version");
    record.m_pricingType = stringMember(object, "pricingType");
    record.m_runType = stringMember(object, "runType");
    record.m_count = countMember(object);
    record.m_id = stringMember(object, "id");
    record.m_issueDate = dateMember(object, "issueDate");
    record.m_expirationDate = dateMember(object, "expirationDate");
    readMaxBorrow(object, record.m_maxBorrow, record.m_maxBorrowSeconds);
    // The record starts out default-built and breaks the rules until its members are filled, so
    // this check has to come last.
    record.validate();
    return record;
}

QJsonObject LicenseRecord::basicJson() const
{
    // An absent date goes out as empty text, which dateMember reads back as absent.
    return QJsonObject{
        {QStringLiteral("product"), m_product},
        {QStringLiteral("version"), m_version},
        {QStringLiteral("issueDate"), isoDateText(m_issueDate)},
        {QStringLiteral("expirationDate"), isoDateText(m_expirationDate)},
        {QStringLiteral("pricingType"), m_pricingType},
        {QStringLiteral("runType"), m_runType},
        {QStringLiteral("count"), m_count},
        {QStringLiteral("id"), m_id},
    };
}

QJsonObject LicenseRecord::toJson() const
{
    QJsonObject object = basicJson();
    // Only a license that has it: the others describe themselves as before.
    if (!m_maxBorrow.isEmpty())
        object.insert(QStringLiteral("maxBorrow"), m_maxBorrow);
    return object;
}

// Throws at the first broken rule, so the order decides which reason is reported. An empty version
// is refused because matches() uses it as a prefix, and an empty prefix would fit every requested
// version.
void LicenseRecord::validate() const
{
    if (m_product.isEmpty())
        throw LicenseError(QStringLiteral("Empty product"));
    if (m_version.isEmpty())
        throw LicenseError(QStringLiteral("Empty version"));
    if (m_count < 0)
        throw LicenseError(QStringLiteral("Count cannot be lesser than 0"));
    if (m_id.isEmpty())
        throw LicenseError(QStringLiteral("Empty Id"));
    if (isNodelocked() && m_count != 1)
        throw LicenseError(QStringLiteral("Run-type is nodelocked but count is not 1"));
}

std::optional<qint64> LicenseRecord::daysLeft(const QDate &today) const
{
    if (!m_expirationDate.isValid())
        return std::nullopt;
    // With the last day on the 31st, the 28th gives 3, the 31st gives 0 and the day after gives
    // -1.
    return today.daysTo(m_expirationDate);
}

bool LicenseRecord::isNodelocked() const
{
    return m_runType == runTypeNodelocked;
}

bool LicenseRecord::matches(const QString &product, const QString &version) const
{
    // A plain text prefix, with no notion of version parts: a license for "1.2" matches "1.2.5"
    // and also "1.20".
    return product == m_product && version.startsWith(m_version);
}

bool LicenseRecord::operator==(const LicenseRecord &other) const
{
    // The borrowing cap is compared in seconds, not as written, so two spellings of the same
    // duration are equal.
    return m_product == other.m_product && m_version == other.m_version
        && m_issueDate == other.m_issueDate && m_expirationDate == other.m_expirationDate
        && m_pricingType == other.m_pricingType && m_runType == other.m_runType
        && m_count == other.m_count && m_id == other.m_id && m_maxBorrowSeconds == other.m_maxBorrowSeconds;
}

qint64 floatingSeats(const QHash<QString, LicenseRecord> &licenses)
{
    // Summed in 64 bits because two licenses of 2147483647 seats already exceed the 32-bit range.
    qint64 seats = 0;
    for (const LicenseRecord &license : licenses) {
        if (!license.isNodelocked())
            seats += license.count();
    }
    return seats;
}

} // namespace LicenseServer
