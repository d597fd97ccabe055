#include "tr_session/trust.hpp"
