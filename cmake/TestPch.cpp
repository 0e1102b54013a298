// Holds the test programs' shared precompiled GoogleTest headers; never run.
int main() { return 0; }
