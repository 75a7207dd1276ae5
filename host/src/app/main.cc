// orvel-desktop: takes no command-line arguments.
#include "app/run_app.h"

int main() { orvel::run_app(); }
