#include "tr_session/session.hpp"
