#pragma once

#include <string>

namespace palomir::win32 {

// True when `file` carries a valid Authenticode signature whose signing certificate's subject
// name is `publisher`.
bool signedBy(const std::wstring& file, const std::wstring& publisher);

} // namespace palomir::win32
