#pragma once

namespace palomir::win32 {

// Asks Windows to keep the display on (and the machine awake) until called with false.
void keepDisplayOn(bool on);

} // namespace palomir::win32
