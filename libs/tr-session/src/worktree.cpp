#include "tr_session/worktree.hpp"
