#include "ui_context.h"

#include "messenger.h"

namespace palomir::app {

UiContext& ui() {
    static UiContext context;
    return context;
}

void snack(const QString& text) {
    if (ui().messenger)
        ui().messenger->show(text);
}

void snack(const QString& text, const QColor& tint) {
    if (ui().messenger)
        ui().messenger->show(text, Messenger::kDefaultDurationMs, tint);
}

} // namespace palomir::app
