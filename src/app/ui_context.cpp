/*
 * Hands out one UiContext for the whole process, built on first use.
 */
#include "ui_context.h"

namespace palomir::app {

UiContext& ui() {
    static UiContext context;
    return context;
}

} // namespace palomir::app
