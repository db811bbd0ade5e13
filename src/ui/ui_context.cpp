/*
 * Holds one set of pointers for the process, created on first use, and passes snack texts to the
 * messenger once set.
 */
#include "ui/ui_context.h"

#include "ui/messenger.h"

namespace palomir::ui {

UiContext& context() {
    static UiContext context;
    return context;
}

void snack(const QString& text) {
    if (context().messenger)
        context().messenger->show(text);
}

void snack(const QString& text, const QColor& tint) {
    if (context().messenger)
        context().messenger->show(text, Messenger::kDefaultDurationMs, tint);
}

} // namespace palomir::ui
