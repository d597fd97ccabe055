#include "tr_session/pty.hpp"
