#include "core/kestal.h"

int main(int argc, char** argv) { return kestal_main(argc, argv); }
