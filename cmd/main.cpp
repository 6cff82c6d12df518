// The vorerero executable.
#include <string>
#include <vector>

#include "cmd/startup/startup.h"

// Hands the arguments, program name included, to startup::Main and returns its result as the exit
// code.
int main(int argc, char** argv) { return vorerero::startup::Main(std::vector<std::string>(argv, argv + argc)); }
