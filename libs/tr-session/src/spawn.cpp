#include "tr_session/spawn.hpp"
