// The module's only export, called by the host once its window exists.
#include "entry.h"

#include <QtGlobal>

extern "C" Q_DECL_EXPORT bool palomir_app_main(QQuickView* view, int, const char* const*) {
    return view && palomir::app::start(*view);
}
