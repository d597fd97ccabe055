#include "tr_session/claude_tabs.hpp"
