#include "tr_session/events.hpp"
