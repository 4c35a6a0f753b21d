# Build step: turns the window module (a shared object) into a C++ source that defines
# `window_module_image()`.
# Usage: cmake -DINPUT=<module.so> -DOUTPUT=<file.cpp> -P embed_window_module.cmake
cmake_minimum_required(VERSION 3.25)

file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Generated from the window module by src/shell/embed_window_module.cmake: do not edit.
#include \"shell/window_launcher.hpp\"

namespace norvanta::shell {
namespace {
const std::uint8_t kImage[] = {${bytes}};
}  // namespace

std::span<const std::uint8_t> window_module_image() { return kImage; }

}  // namespace norvanta::shell
")
