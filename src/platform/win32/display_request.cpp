/*
 * Sets the calling thread's execution state, which lasts until that thread sets it again.
 */
#include "platform/win32/display_request.h"

#include <windows.h>

namespace palomir::win32 {

void keepDisplayOn(bool on) {
    SetThreadExecutionState(on ? (ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED)
                               : ES_CONTINUOUS);
}

} // namespace palomir::win32
