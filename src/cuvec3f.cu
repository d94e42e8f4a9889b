#include "cuvec3f.hpp"

#include <cstdio>

namespace vedariv {

namespace {

void print_vec(const char* label, const cuvec3f& v) {
    std::printf("%s=(%1.4f, %1.4f, %1.4f)\n", label, v[0], v[1], v[2]);
}

// Rows first, as a matrix is read.
void print_mat(const char* label, const cumat3f& M) {
    std::printf("%s=[%1.4f %1.4f %1.4f; %1.4f %1.4f %1.4f; %1.4f %1.4f %1.4f]\n", label, M(0, 0), M(0, 1),
                M(0, 2), M(1, 0), M(1, 1), M(1, 2), M(2, 0), M(2, 1), M(2, 2));
}

}  // namespace

void test_cudavectf_logic1() {
    std::printf("test_cudavectf_logic1:\n");
    const cuvec3f a(1.0f, 2.0f, 3.0f);
    const cuvec3f b(4.0f, 5.0f, 6.0f);
    print_vec("a", a);
    print_vec("b", b);
    std::printf("cuvec3f_dot(a,b)=%1.4f\n", cuvec3f_dot(a, b));
    print_vec("cuvec3f_cross(a,b)", cuvec3f_cross(a, b));
    print_vec("cuvec3f_normalize((3,0,4))", cuvec3f_normalize(cuvec3f(3.0f, 0.0f, 4.0f)));

    // Given row by row.
    cumat3f M(1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f);
    print_mat("M", M);
    print_vec("M*a", M * a);
    std::printf("M.det()=%1.4f\n", M.det());
    cumat3f Minv = M.inverse();
    print_mat("M.inverse()", Minv);
    print_mat("M*M.inverse()", M * Minv);
    print_mat("cumat3f_zeros().inverse()", cumat3f_zeros().inverse());

    cumat3f H = hodge_dual(a);
    print_mat("hodge_dual(a)", H);
    print_vec("hodge_dual(a)*b", H * b);
    print_vec("hodge_dual(hodge_dual(a))", hodge_dual(H));

    // The rotation turns by -angle about its axis: (1, 0, 0) goes towards -y.
    cumat3f R = rotmat_from_axisangle(cuvec3f(0.0f, 0.0f, 2.0f), pif / 6.0f);
    print_vec("rotmat_from_axisangle((0,0,2),pi/6)*(1,0,0)", R * cuvec3f(1.0f, 0.0f, 0.0f));
}

}  // namespace vedariv
