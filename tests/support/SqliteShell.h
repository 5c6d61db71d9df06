#pragma once

#include <QString>
#include <QStringList>

// Rows of a query through the sqlite3 shell, one "a|b|c" line each.
QStringList sqlite(const QString &database, const QString &sql);
