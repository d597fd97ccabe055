#include "app/entry.hpp"

int main(int argc, char** argv) { return tr_entry::main_entry(argc, argv); }
