#pragma once

class QQmlEngine;
class QQuickView;

namespace palomir::app {

// Puts the root screen into the view; false when the module's QML cannot be loaded.
bool start(QQuickView& view);

} // namespace palomir::app
