#include "lib/run.hpp"

// run never returns, so main has no return path of its own.
int main() { app_lib::run(); }
