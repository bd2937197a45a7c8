// talvero: the dictation program. Everything happens in the shell's program entry.
#include "talvero/shell/app.h"

int main(int argc, char** argv) { talvero::shell::run_app(argc, argv); }
