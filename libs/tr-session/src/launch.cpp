#include "tr_session/manager.hpp"
