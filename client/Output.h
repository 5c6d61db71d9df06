// What the tool prints: its exit codes, standard output, errors, and texts
// from a server made fit for a terminal.
#pragma once

#include "ServerConnection.h"

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>

enum ExitCode { Granted = 0, Failed = 1, Denied = 2 };

QTextStream &out();
// A text from a server, fit for a terminal: control characters (a line feed
// that forges a line, an escape sequence that clears the screen) become '?'.
QString printable(QString text);
QString printable(const QJsonValue &value);
// "nivralic-client: message" on standard error.
void warn(const QString &message);
// The same; returns Failed.
int fail(const QString &message);
// What a server sent, cut short and fit for a terminal, for error messages.
QString received(const ServerConnection::Response &response);
// Rows padded into columns, the first row as the header.
void printTable(const QList<QStringList> &rows);
