// toml++'s compiled part, built into the program instead of loaded from the
// shared libtomlplusplus (see fmt_library.cpp).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
