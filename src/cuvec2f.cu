#include "cuvec2f.hpp"

#include <cstdio>

namespace vedariv {

namespace {

void print_vec(const char* label, const cuvec2f& v) { std::printf("%s=(%1.4f, %1.4f)\n", label, v[0], v[1]); }

// Rows first, as a matrix is read.
void print_mat(const char* label, const cumat2f& M) {
    std::printf("%s=[%1.4f %1.4f; %1.4f %1.4f]\n", label, M(0, 0), M(0, 1), M(1, 0), M(1, 1));
}

}  // namespace

void test_cuvec2f_1() {
    std::printf("test_cuvec2f_1:\n");
    const cuvec2f a(1.0f, 2.0f);
    const cuvec2f b(3.0f, 4.0f);
    print_vec("a", a);
    print_vec("b", b);
    print_vec("a+b", a + b);
    print_vec("a*b", a * b);
    print_vec("2/b", 2.0f / b);
    std::printf("cuvec2f_dot(a,b)=%1.4f\n", cuvec2f_dot(a, b));
    std::printf("cuvec2f_cross(a,b)=%1.4f\n", cuvec2f_cross(a, b));
    print_vec("cuvec2f_normalize(b)", cuvec2f_normalize(b));

    // Given column by column: the rows are (1, 3) and (2, 4).
    cumat2f M(1.0f, 2.0f, 3.0f, 4.0f);
    print_mat("M", M);
    print_vec("M*a", M * a);
    print_vec("a*M", a * M);
    std::printf("M.det()=%1.4f\n", M.det());
    const cumat2f Minv = M.inverse();
    print_mat("M.inverse()", Minv);
    print_mat("M*M.inverse()", M * Minv);
    print_mat("cumat2f(1,2,2,4).inverse()", cumat2f(1.0f, 2.0f, 2.0f, 4.0f).inverse());

    // Counter-clockwise: (1, 0) turns towards (0, 1).
    const cumat2f R = cumat2f_rot_from_angle(pif / 6.0f);
    print_vec("cumat2f_rot_from_angle(pi/6)*(1,0)", R * cuvec2f(1.0f, 0.0f));
}

}  // namespace vedariv
