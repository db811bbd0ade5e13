#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

namespace palomir::test {

// Runs a task to completion on the event loop and rethrows what it ended with
// (QCoro::waitFor alone drops exceptions).
template <typename T> T runTask(QCoro::Task<T> task) {
    std::exception_ptr error;
    std::optional<T> value;
    auto wrapper = [](QCoro::Task<T> t, std::optional<T>& v,
                      std::exception_ptr& e) -> QCoro::Task<> {
        try {
            v.emplace(co_await t);
        } catch (...) {
            e = std::current_exception();
        }
    };
    QCoro::waitFor(wrapper(std::move(task), value, error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

inline void runTask(QCoro::Task<> task) {
    std::exception_ptr error;
    auto wrapper = [](QCoro::Task<> t, std::exception_ptr& e) -> QCoro::Task<> {
        try {
            co_await t;
        } catch (...) {
            e = std::current_exception();
        }
    };
    QCoro::waitFor(wrapper(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
}

} // namespace palomir::test
