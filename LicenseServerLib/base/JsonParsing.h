#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

namespace LicenseServer {

// Qt's JSON parser keeps the last value of a key that repeats in an object,
// but leaks the earlier value when that is an array or an object: any client
// could grow the daemon's memory without end. These functions hand the parser
// a text in which every earlier member of a repeated key is cut out, which
// gives the same document without the leak.

// The text with every member that a later member of the same object repeats
// removed. Scanning stops at the first syntax error; what follows is left as
// it is for the parser to report.
QByteArray withoutRepeatedKeys(const QByteArray &text);

// QJsonDocument::fromJson on withoutRepeatedKeys(text): the same results and
// error texts, with the last value of a repeated key kept.
QJsonDocument parseJsonDocument(const QByteArray &text, QJsonParseError *error);

// A value as it reads in JSON text ("10", true, 3.5, null), for messages
// that say what was found.
QString jsonText(const QJsonValue &value);

} // namespace LicenseServer
