// The program's entry: the desktop shell does everything.
#include "app/host/host.h"

int main(int argc, char** argv) { return kr::host::run(argc, argv, kr::host::Seams{}); }
