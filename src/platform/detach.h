#pragma once

#include <qcoro/qcorotask.h>

namespace palomir {

// Runs a task nobody awaits; an exception it ends with is logged instead of lost.
void detach(QCoro::Task<> task, const char* what);

} // namespace palomir
