#include "tr_session/api.hpp"
