#pragma once

#include "ui/theme.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTest>
#include <QWindow>

namespace palomir::test {

// Types ASCII text into a window one key at a time, as a keyboard would.
inline void typeText(QWindow* window, const char* text) {
    for (const char* c = text; *c; ++c)
        QTest::keyClick(window, *c);
}

// The theme the program's start-up gives every view, for views a test makes itself.
inline void exposeTheme(QQmlEngine& engine) {
    static ui::Theme theme;
    engine.rootContext()->setContextProperty(QStringLiteral("theme"), &theme);
}

// Searched depth first in the drawn item tree, `from` included: a view's delegates and a
// Repeater's items are not QObject children of the root.
inline QQuickItem* findItem(QQuickItem* from, const QString& name) {
    if (from->objectName() == name)
        return from;
    for (auto* child : from->childItems())
        if (auto* found = findItem(child, name))
            return found;
    return nullptr;
}

// Called from init(): a page that reads its state after the state has gone logs a TypeError.
inline void failOnQmlErrors() {
    QTest::failOnWarning(QRegularExpression(QStringLiteral("TypeError|ReferenceError")));
}

} // namespace palomir::test
