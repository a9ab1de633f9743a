#include "common/out.h"

int main() {
    tv::fail("not built yet", 1);
}
