#pragma once
// The entry point: flags, start-up in order, then the single pass or the service.
namespace grimtally {
int runMain(int argc, char** argv);
}
