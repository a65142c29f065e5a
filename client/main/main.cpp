/*
 * Runs the client and hands its exit code to endProcess.
 */
#include "main/process_end.h"
#include "main/startup.h"

int main(int argc, char** argv) { return mirel::endProcess(mirel::runMirelManager(argc, argv)); }
