#include "shell/app.hpp"

int main(int argc, char** argv) { return norvanta::shell::run(argc, argv); }
