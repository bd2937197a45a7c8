// The floor of fernhand_bench: a program that only starts and ends.
int main() { return 0; }
