#pragma once

// What the whole-program benchmarks report: medians, percentiles and the process's resident
// memory.
#include <QFile>
#include <QList>

#include <algorithm>

namespace palomir::bench {

inline double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// The value below which `share` of the values lie (nearest rank); 0 without values.
inline double percentile(QList<double> values, double share) {
    std::sort(values.begin(), values.end());
    if (values.isEmpty())
        return 0;
    const auto rank = static_cast<qsizetype>(share * values.size() + 0.999999);
    return values[std::clamp<qsizetype>(rank - 1, 0, values.size() - 1)];
}

// Kilobytes, or -1 where the process status cannot be read.
inline long residentKb() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace palomir::bench
