#include "cli/driver.h"

int main(int argc, char** argv) { return korvex::cli::run_driver(argc, argv); }
