/*
 * Sets the heap preference before runMain, whose result becomes the exit status.
 */
#include "app/cli.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  grimtally::preferHugePagesForHeap();
  return grimtally::runMain(argc, argv);
}
