// A launch whose '>>>' is mistyped: one error, at line 6, from the front end.
__global__ void k(int* p) { *p = 1; }

int main() {
    int* p = nullptr;
    k<<<1, 1>>(p);
    return 0;
}
