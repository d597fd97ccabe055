#include "tr_session/grade.hpp"
