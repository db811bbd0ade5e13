#pragma once

#include <QColor>

class QString;

namespace palomir::ui {

class Dialogs;
class Messenger;
class Navigator;

// The one navigation stack, snack bar and dialog host of the run, for screens and controls.
// Set by start-up (or by a test); null until then.
struct UiContext {
    Navigator* navigator = nullptr;
    Messenger* messenger = nullptr;
    Dialogs* dialogs = nullptr;
};

UiContext& context();

// Shows a snack bar for the standard time; nothing when no snack bar exists (tests of states).
void snack(const QString& text);
// The same on a bar of its own colour.
void snack(const QString& text, const QColor& tint);

} // namespace palomir::ui
