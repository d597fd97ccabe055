#include "tr_session/engines.hpp"
