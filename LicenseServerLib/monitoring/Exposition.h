#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace LicenseServer {

// Metric families in Prometheus' text format 0.0.4, written one after the
// other: a family's help and type, then its samples.
class Exposition {
public:
    void family(const char *name, const char *type, const char *help);
    // labels: name, value, name, value...
    void sample(double value, const QStringList &labels = {}) { sampleOf(m_name, value, labels); }
    // A sample whose name differs from its family's, as a histogram's do.
    void sampleOf(const QString &name, double value, const QStringList &labels = {});
    void single(const char *name, const char *type, const char *help, double value);
    QByteArray text() const;

private:
    QStringList m_lines;
    QString m_name;
};

// A part that exports metric families of its own (the cluster, the usage
// journal): the metrics page writes each registered source after its own.
class MetricsSource {
public:
    virtual ~MetricsSource() = default;
    virtual void writeMetrics(Exposition &out) const = 0;
};

} // namespace LicenseServer
