#pragma once

#include <QTest>
#include <QWindow>

namespace palomir::test {

// Types ASCII text into a window one key at a time, as a keyboard would.
inline void typeText(QWindow* window, const char* text) {
    for (const char* c = text; *c; ++c)
        QTest::keyClick(window, *c);
}

} // namespace palomir::test
