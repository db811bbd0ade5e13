#pragma once

#include <QRegularExpression>
#include <QTest>
#include <QWindow>

namespace palomir::test {

// Types ASCII text into a window one key at a time, as a keyboard would.
inline void typeText(QWindow* window, const char* text) {
    for (const char* c = text; *c; ++c)
        QTest::keyClick(window, *c);
}

// Called from init(): a page that reads its state after the state has gone logs a TypeError.
inline void failOnQmlErrors() {
    QTest::failOnWarning(QRegularExpression(QStringLiteral("TypeError|ReferenceError")));
}

} // namespace palomir::test
