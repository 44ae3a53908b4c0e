#include "app/cli.h"

int main(int argc, char** argv) { return grimtally::runMain(argc, argv); }
