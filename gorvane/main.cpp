/*
 * Hands the command line to worker_entry, whose result becomes the process exit code.
 */
#include "worker/worker_main.h"

int main(int argc, char** argv) { return worker_entry(argc, argv); }
