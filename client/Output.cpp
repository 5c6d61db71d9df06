/*
 * Formats what the commands print, replacing control characters in messages and table cells and
 * sharing one buffered stream for standard output.
 */
#include "Output.h"

#include <QVector>

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QString printable(QString text)
{
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    }
    return text;
}

QString printable(const QJsonValue &value)
{
    return printable(value.toString());
}

void warn(const QString &message)
{
    QTextStream(stderr) << "nivralic-client: " << printable(message) << '\n';
}

int fail(const QString &message)
{
    warn(message);
    return Failed;
}

// Only cuts the body to 200 bytes; control characters are replaced once the text goes through fail
// or warn.
QString received(const ServerConnection::Response &response)
{
    return QStringLiteral("HTTP %1, %2").arg(response.status).arg(QString::fromUtf8(response.body.left(200)));
}

void printTable(const QList<QStringList> &rows)
{
    QVector<int> widths;
    for (const QStringList &row : rows) {
        widths.resize(qMax(widths.size(), row.size()));
        for (int i = 0; i < row.size(); ++i)
            widths[i] = qMax(widths[i], row[i].size());
    }
    for (const QStringList &row : rows) {
        QString line;
        // Every cell but the last is padded to its column's width plus 2, so a widest cell of 7
        // characters takes 9. printable swaps characters one for one, so the widths still hold.
        for (int i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? printable(row[i]).leftJustified(widths[i] + 2) : printable(row[i]);
        // Empty cells at the end leave no spaces behind.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        out() << line << '\n';
    }
}
