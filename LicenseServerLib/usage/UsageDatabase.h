#pragma once

#include <QString>
#include <QVariant>

#include <sqlite3.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace LicenseServer {

// A thin owner of one SQLite connection: open, run statements with bound
// values, and read rows. Every failure leaves its text in errorText(). Each
// statement is prepared once and kept for the connection's life: a writer
// that runs the same few statements thousands of times pays SQLite's
// parsing once.
class UsageDatabase {
public:
    enum class Mode { ReadWrite, ReadOnly };

    UsageDatabase() = default;
    ~UsageDatabase();
    UsageDatabase(const UsageDatabase &) = delete;
    UsageDatabase &operator=(const UsageDatabase &) = delete;

    bool open(const QString &path, Mode mode);
    // Closes the connection; open may then be called again.
    void close();
    // Runs sql with the values bound to ?1, ?2...; rows, when given, gets
    // every result row.
    bool exec(const char *sql, const QVariantList &values = {}, std::vector<QVariantList> *rows = nullptr);
    // Runs sql and hands each result row to row as it comes, holding none;
    // row returns false to stop early, which makes the call return false.
    bool each(const char *sql, const QVariantList &values, const std::function<bool(const QVariantList &)> &row);
    qint64 lastInsertId() const;
    QString errorText() const { return m_errorText; }

private:
    sqlite3_stmt *prepared(const char *sql);

    sqlite3 *m_db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt *> m_statements;
    QString m_errorText;
};

} // namespace LicenseServer
