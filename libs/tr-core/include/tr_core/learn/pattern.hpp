#pragma once
// Patterns are kept below the store and the planner, which both use them.
#include "tr_core/pattern.hpp"
