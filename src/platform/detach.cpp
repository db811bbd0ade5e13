/*
 * Awaits the task inside a wrapper coroutine that owns it; the text behind what must stay valid
 * until the task ends.
 */
#include "platform/detach.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcDetached, "palomir.detached")

namespace palomir {

namespace {
QCoro::Task<> awaitAndLog(QCoro::Task<> task, const char* what) {
    try {
        co_await task;
    } catch (const std::exception& e) {
        qCWarning(lcDetached) << what << "falhou:" << e.what();
    }
}
} // namespace

void detach(QCoro::Task<> task, const char* what) {
    awaitAndLog(std::move(task), what);
}

} // namespace palomir
