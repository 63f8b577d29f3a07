// tests/link_check.cpp: the entry point of the link checks (CMakeLists.txt): a program that
// holds every object of one room and is linked against the rooms below it only, so that it
// links exactly when the room calls nothing above it. It is built, never run.
int main() {
    return 0;
}
