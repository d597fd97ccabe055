// Writes the generated test models of every shape the tests ask for into the
// folder given, one folder per number of layers, each with its reranker, so
// that a test copies them rather than making them again.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "test_model.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path out = argv[1];
    for (int layers : {1, 2, 6}) tr_test::generate_test_model(out / std::to_string(layers), layers, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
