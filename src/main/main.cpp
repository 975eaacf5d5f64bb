// Entry point: start-up lives in src/main/arranque.cpp.
#include "src/main/arranque.hpp"

int main() { quillora::arrancar(); }
