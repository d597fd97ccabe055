#include "tr_session/cli.hpp"
