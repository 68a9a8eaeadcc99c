// SPDX-License-Identifier: Apache-2.0
#include <cstdio>

int main() {
    std::fputs("camsim: not built yet\n", stderr);
    return 1;
}
