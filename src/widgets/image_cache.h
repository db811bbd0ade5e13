#pragma once

#include <QString>

class QQmlEngine;

namespace palomir::widgets {

// Pictures the engine loads over the network go through one disk cache in `directory`.
void installImageCache(QQmlEngine& engine, const QString& directory);

} // namespace palomir::widgets
