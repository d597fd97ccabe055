#pragma once
// The one rule for where a browser this program drives may go: the shared
// browser's typed addresses, every address a test opens and every written test.
#include <string_view>

namespace tr_browser {

// Whether a browser may go to the address: http or https in any letter case, or about:blank. The address is read as
// a browser reads it: blanks and control characters at either end and tabs and line breaks inside do not count.
bool is_web_address(std::string_view address);

// Throws "the browser opens only http and https addresses, not {address}" unless is_web_address.
void check_web_address(std::string_view address);

}  // namespace tr_browser
