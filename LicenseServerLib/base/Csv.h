// Text for a CSV cell that a spreadsheet opens as it is: always quoted, its
// quotes doubled, and a text that would start a formula (=, +, -, @, a tab or
// a carriage return first) led by an apostrophe, so that a user or host name
// a client chose cannot run as one.
#pragma once

#include <QByteArray>
#include <QString>

namespace LicenseServer {

inline QByteArray csvText(const QString &text)
{
    QByteArray cell = text.toUtf8();
    cell.replace('"', "\"\"");
    if (!cell.isEmpty() && QByteArray("=+-@\t\r").contains(cell.at(0)))
        cell.prepend('\'');
    return '"' + cell + '"';
}

} // namespace LicenseServer
