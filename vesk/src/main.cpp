#include <cstdio>

int main() {
    std::puts("usage: vesk <command>");
    return 0;
}
