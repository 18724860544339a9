// Kelvane Tracker: the process entry only runs the shell.
#include "app/shell.hpp"

int main(int argc, char** argv) { return kelvane::shell::run(argc, argv); }
