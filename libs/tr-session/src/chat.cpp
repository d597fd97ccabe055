#include "tr_session/chat.hpp"
