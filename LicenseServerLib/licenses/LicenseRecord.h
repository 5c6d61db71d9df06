#pragma once

#include <QDate>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace LicenseServer {

class LicenseTrust;

// A date as YYYY-MM-DD; an absent (null) date is the empty text.
QString isoDateText(const QDate &date);

// Thrown by the record and license file code; the payload is the message.
class LicenseError : public std::runtime_error {
public:
    explicit LicenseError(const QString &message);
    QString message() const;
};

// One license entity. Dates are optional: a null QDate means absent.
class LicenseRecord {
public:
    LicenseRecord() = default;
    // Validates and throws LicenseError: no invalid record is built from values.
    LicenseRecord(const QString &product, const QString &version, const QDate &issueDate,
                  const QDate &expirationDate, const QString &pricingType, const QString &runType,
                  qint32 count, const QString &id);

    static LicenseRecord fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    void validate() const;

    QString product() const { return m_product; }
    QString version() const { return m_version; }
    QDate issueDate() const { return m_issueDate; }
    QDate expirationDate() const { return m_expirationDate; }
    QString pricingType() const { return m_pricingType; }
    QString runType() const { return m_runType; }
    qint32 count() const { return m_count; }
    QString id() const { return m_id; }
    // Optional "maxBorrow" (as "14d"): the longest a seat may be borrowed
    // for, whatever the policy allows; 0 when the license sets no cap.
    qint64 maxBorrowSeconds() const { return m_maxBorrowSeconds; }

    bool isNodelocked() const;
    // A license is good through its expiration date; from the day after it
    // has expired. One without a date never expires.
    bool hasExpired(const QDate &today) const { return m_expirationDate.isValid() && m_expirationDate < today; }
    // Days from today to the expiration date: 0 on the last day, negative
    // once expired; nothing without a date.
    std::optional<qint64> daysLeft(const QDate &today) const;
    // True when product is equal and the requested version starts with ours.
    bool matches(const QString &product, const QString &version) const;

    bool operator==(const LicenseRecord &other) const;

private:
    QJsonObject basicJson() const;

    QString m_product;
    QString m_version;
    QDate m_issueDate;
    QDate m_expirationDate;
    QString m_pricingType;
    QString m_runType;
    qint32 m_count = 0;
    QString m_id;
    QString m_maxBorrow; // as written, for the license's description
    qint64 m_maxBorrowSeconds = 0;
};

// Seats of every floating license together: a count of 0 adds none, and a
// node-locked license is never served here.
qint64 floatingSeats(const QHash<QString, LicenseRecord> &licenses);

} // namespace LicenseServer
