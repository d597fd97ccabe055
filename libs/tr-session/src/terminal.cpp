#include "tr_session/terminal.hpp"
