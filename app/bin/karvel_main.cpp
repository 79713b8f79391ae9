/*
 * Hands the process arguments to `karvel::bin::Main` and exits with its result.
 */
#include "app/bin/karvel.h"

int main(int argc, char** argv) { return karvel::bin::Main(argc, argv); }
