/*
 * Runs SQL on one SQLite connection and hands each result row to a callback as Qt values. A
 * successful open() comes first; each() then binds, steps and resets a statement that prepared()
 * keeps for reuse, and exec() is each() with a callback that can collect the rows. The connection
 * is opened without a mutex, so threads must not use it at the same time.
 */
#include "usage/UsageDatabase.h"

namespace LicenseServer {

UsageDatabase::~UsageDatabase()
{
    close();
}

void UsageDatabase::close()
{
    // Statements go first: sqlite3_close_v2 keeps a connection alive until its last statement is
    // finalized.
    for (const auto &statement : m_statements)
        sqlite3_finalize(statement.second);
    m_statements.clear();
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

sqlite3_stmt *UsageDatabase::prepared(const char *sql)
{
    // A known sql gives back the same statement, so a row callback must not run the sql it is
    // being called for. One that failed to prepare is not kept and is tried again.
    const auto known = m_statements.find(sql);
    if (known != m_statements.end())
        return known->second;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        m_errorText = QString::fromUtf8(sqlite3_errmsg(m_db));
        sqlite3_finalize(statement);
        return nullptr;
    }
    m_statements.emplace(sql, statement);
    return statement;
}

bool UsageDatabase::open(const QString &path, Mode mode)
{
    const int flags = mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // SQLite mostly hands out a handle even when opening fails; it carries the message, and
        // close() releases it.
        m_errorText = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("out of memory");
        return false;
    }
    // A reader waits briefly for the writer's commit instead of failing.
    sqlite3_busy_timeout(m_db, 2000);
    return true;
}

bool UsageDatabase::exec(const char *sql, const QVariantList &values, std::vector<QVariantList> *rows)
{
    return each(sql, values, [rows](const QVariantList &row) {
        if (rows)
            rows->push_back(row);
        return true;
    });
}

bool UsageDatabase::each(const char *sql, const QVariantList &values, const std::function<bool(const QVariantList &)> &row)
{
    sqlite3_stmt *statement = prepared(sql);
    if (!statement)
        return false;
    for (int i = 0; i < values.size(); ++i) {
        const QVariant &value = values[i];
        // A null QString is still text: an empty one.
        if (value.type() == QVariant::String)
            sqlite3_bind_text(statement, i + 1, value.toString().toUtf8().constData(), -1, SQLITE_TRANSIENT);
        else if (value.isNull())
            sqlite3_bind_null(statement, i + 1);
        else
            sqlite3_bind_int64(statement, i + 1, value.toLongLong());
    }
    int result;
    // A callback that returns false ends the loop before another step; each() then returns false
    // too, but sets no error text.
    bool wanted = true;
    QVariantList columns;
    while (wanted && (result = sqlite3_step(statement)) == SQLITE_ROW) {
        columns.clear();
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            switch (sqlite3_column_type(statement, column)) {
            case SQLITE_INTEGER:
                columns << QVariant(static_cast<qint64>(sqlite3_column_int64(statement, column)));
                break;
            case SQLITE_FLOAT:
                columns << QVariant(sqlite3_column_double(statement, column));
                break;
            case SQLITE_NULL:
                columns << QVariant();
                break;
            default:
                columns << QVariant(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, column))));
            }
        }
        // The list is refilled for the next row, so a callback must copy what it keeps.
        wanted = row(columns);
    }
    if (wanted && result != SQLITE_DONE)
        m_errorText = QString::fromUtf8(sqlite3_errmsg(m_db));
    // Ready for its next use, holding no read lock meanwhile.
    sqlite3_reset(statement);
    // A reset alone keeps the bound values; once cleared, a parameter not given next time is null
    // instead of the last call's value.
    sqlite3_clear_bindings(statement);
    return wanted && result == SQLITE_DONE;
}

qint64 UsageDatabase::lastInsertId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

} // namespace LicenseServer
