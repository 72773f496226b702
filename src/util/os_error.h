// Wording of operating-system errors inside the system's own texts.
#pragma once

#include <string>
#include <system_error>

namespace tovemar {

// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
// The same wording for an error code of the standard library; codes of other
// categories give their message alone.
std::string os_error_text(const std::error_code& ec);

}  // namespace tovemar
