#pragma once

#include <QByteArray>
#include <QString>

// The value of one sample line of a metrics text, such as
// nivralic_releases_total{cause="closed"}; -1 when it is missing.
double sampleValue(const QByteArray &metrics, const QString &sample);
// The daemon's /metrics, or nothing unless it answered 200.
QByteArray metricsOf(quint16 port);
// Runs Prometheus' own checker on the text: empty when it passes, else what
// promtool said.
QString promtoolComplaints(const QByteArray &metrics);
