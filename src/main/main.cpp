// Entry point: start-up lives in src/main/arranque.cpp.
int main() { return 0; }
