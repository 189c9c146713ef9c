#include "dashboard/app.h"

int main(int argc, char** argv) { return dashboard::Main(argc, argv); }
