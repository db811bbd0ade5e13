#pragma once

#include <QObject>
#include <qcoro/qcorotask.h>

namespace palomir::screens {

// Looks for a newer version once per run and, unless updates are automatic, asks the viewer
// first; the download then runs as long as `owner` does.
QCoro::Task<> offerUpdate(QObject* owner);

} // namespace palomir::screens
