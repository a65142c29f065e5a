#include "main/startup.h"

int main(int argc, char** argv) { return mirel::runMirelManager(argc, argv); }
