// Whether a program's own translation unit keeps the header-inline value
// types' host arithmetic operation by operation: cuvec3f_dot, compiled here,
// against the same sum with each product rounded on its own (a volatile store
// cannot be fused into the addition that follows). Built with -march=native,
// where the compiler may contract a*b + c into one FMA unless told not to.
//   fp_contract exact       exit 1 unless every case agrees bit for bit
//   fp_contract contracted  exit 1 if every case agrees although the target
//                           has FMA (the check would then see nothing)
#include <ruvovera3.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Out of line, so that the compiler cannot share its products with the
// inlined cuvec3f_dot beside it.
__attribute__((noinline)) float dot_by_operations(const vedariv::cuvec3f& a, const vedariv::cuvec3f& b) {
    volatile float x = a.x * b.x, y = a.y * b.y, z = a.z * b.z;
    return (x + y) + z;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "exact" && mode != "contracted") {
        std::printf("usage: fp_contract exact|contracted\n");
        return 2;
    }
    // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11: these two sums
    // are 0 when each product is rounded, 2^-24 when one is fused into the
    // sum. Read through volatiles, so that nothing is folded at compile time.
    volatile float ve = 1.0f + 1.0f / 4096.0f, vf = 1.0f + 1.0f / 2048.0f;
    const float e = ve, f = vf;
    std::vector<vedariv::cuvec3f> a = {{-f, e, 0.0f}, {e, -f, 0.0f}}, b = {{1.0f, e, 0.0f}, {e, 1.0f, 0.0f}};
    std::mt19937 gen(2024);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int n = 0; n < 100000; ++n) {
        a.emplace_back(u(gen), u(gen), u(gen));
        b.emplace_back(u(gen), u(gen), u(gen));
    }
    long differ = 0;
    const long cases = long(a.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        differ += bits(vedariv::cuvec3f_dot(a[k], b[k])) != bits(dot_by_operations(a[k], b[k]));
    }
    std::printf("fp_contract: cuvec3f_dot differs from the operation-by-operation sum in %ld of %ld cases\n",
                differ, cases);
    if (mode == "exact") return differ == 0 ? 0 : 1;
#ifdef __FMA__
    return differ > 0 ? 0 : 1;
#else
    std::printf("fp_contract: the target has no FMA, so contraction cannot show here\n");
    return 0;
#endif
}
