#include <iostream>

#include "entry.hpp"

namespace tr_desktop_lib {

void run() {
  // The desktop application is not part of this build yet.
  std::cerr << "Tallowreach: this build has no desktop application yet; use the command-line tool `tr`\n";
}

}  // namespace tr_desktop_lib
