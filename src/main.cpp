#include <cstdio>

int main() {
    std::fputs("tavlo-desktop: not built yet\n", stderr);
    return 1;
}
