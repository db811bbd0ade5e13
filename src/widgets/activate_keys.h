#pragma once

class QQuickWindow;

namespace palomir::widgets {

// Makes Enter, keypad Enter and the remote's Select activate the focused button the way Space
// does (the controls themselves only take Space), for every button in the window.
void installActivateKeys(QQuickWindow& window);

} // namespace palomir::widgets
