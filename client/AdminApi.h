// Requests to the admin API with the bearer token of --token-file.
#pragma once

#include <QByteArray>
#include <QCommandLineParser>
#include <QJsonObject>
#include <QString>

// One authenticated request. False, with the message printed, when there is
// no token, no answer, or a refusal; otherwise the answer, already printed
// as it came when --json is set.
bool adminExchange(const QString &address, const QByteArray &method, const QByteArray &path, const QByteArray &body,
                   const QCommandLineParser &parser, QJsonObject &answer);
// remove, drain and undrain: a POST, its answer printed.
int adminRequest(const QString &address, const QByteArray &path, const QJsonObject &body,
                 const QCommandLineParser &parser);
