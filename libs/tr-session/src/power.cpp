#include "tr_session/power.hpp"
